// The check of the packet memory that a delivery owes its packet (traverse_check after a
// callback), kept for the release of that packet which follows it (class_delivered_releases).
// Each walks the whole memory under its lock; run under one hold, the check joins the walk of the
// release before it, or the release's own check before it, so the two are made one, and the
// delivering thread takes the memory's lock once for both instead of twice.
//
// A scope on the stack of the delivering thread; a delivery nested in a callback has its own.
// A check not run by the end of the scope runs then.
#pragma once

#include "Pimo/Memory/memory_typedef.h"

namespace Kova {
namespace Common {
namespace Interface {

class class_owed_check {
public:
    class_owed_check();
    ~class_owed_check();
    class_owed_check(const class_owed_check&) = delete;
    class_owed_check& operator=(const class_owed_check&) = delete;

    // The check owed (0: none), handed to its caller, who runs it with the packet's release
    // (class_delivered_releases); the scope stops collecting.
    Pimo::Memory::mm_t proc_take();

    // traverse_check's way in: true when the innermost scope of this thread took the check.
    static bool test_keep(Pimo::Memory::mm_t in_mm);

private:
    void proc_run();

    class_owed_check* mp_outer;
    Pimo::Memory::mm_t m_owed = 0;
    bool m_collecting = true;
};

}  // namespace Interface
}  // namespace Common
}  // namespace Kova
