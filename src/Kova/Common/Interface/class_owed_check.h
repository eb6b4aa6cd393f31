// The check of the packet memory that a delivery owes its packet (traverse_check after a
// callback), kept for the release of that packet which follows it. Each walks the whole memory
// under its lock; run under one hold, the release's own check before it is the same walk, with
// the same block required, so the two are made one, and the delivering thread takes the
// memory's lock once for both instead of twice.
//
// A scope on the stack of the delivering thread; a delivery nested in a callback has its own.
// A check not run by the end of the scope runs then.
#pragma once

#include "Kova/Common/Interface/struct_token.h"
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

    // Releases in_token (safe_free_token; none when it holds no block) after the check owed, if
    // any, both under one hold of the memory; the scope stops collecting.
    void proc_free_with(struct_token& in_token, const char* in_file, int in_line);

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
