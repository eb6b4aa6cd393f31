/*
 * Keeps a per-thread chain of check scopes: gp_innermost is the newest scope, and mp_outer links
 * each scope to the one before it. This lets traverse_check_owed leave its walk to the innermost
 * scope instead of walking the memory at once.
 */
#include "Kova/Common/Interface/class_owed_check.h"

#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Interface/kova_memory_interface.h"

namespace Kova {
namespace Common {
namespace Interface {

using Global::gp_memory;

namespace {

thread_local class_owed_check* gp_innermost = nullptr;

}  // namespace

class_owed_check::class_owed_check() : mp_outer(gp_innermost) { gp_innermost = this; }

class_owed_check::~class_owed_check() {
    // The outer scope becomes innermost again before the pending check runs.
    gp_innermost = mp_outer;
    proc_run();
}

bool class_owed_check::test_keep(mm_t in_mm) {
    class_owed_check* scope = gp_innermost;
    // A scope keeps one check only. A second check, a zero handle, or any check after proc_take
    // has stopped collecting falls through to an immediate walk.
    if (scope == nullptr || !scope->m_collecting || scope->m_owed != 0 || in_mm == 0) return false;
    scope->m_owed = in_mm;
    return true;
}

mm_t class_owed_check::proc_take() {
    m_collecting = false;
    const mm_t owed = m_owed;
    m_owed = 0;
    return owed;
}

void class_owed_check::proc_run() {
    const mm_t owed = proc_take();
    if (owed != 0 && gp_memory != nullptr) gp_memory->traverse_check_kept(owed);
}

}  // namespace Interface
}  // namespace Common
}  // namespace Kova
