// The number of the value or command of one stream that its receiver took last. A center sends a
// posted value or command again once its stream has gone quiet, in case the wire lost it, with its
// own number: the same number again is the same one, and a receiver that holds it already does
// not take it twice. Its owner's lock guards it.
#pragma once

#include "Kova/Common/Open/Kova/kova_typedef.h"

namespace Kova {
namespace SDK {
namespace History {

class class_last_number {
public:
    // False when in_num is the number taken last; else it is the one taken now. 0, which
    // control packets carry, is never one come again.
    bool proc_take(msg_num_t in_num) {
        if (in_num != 0 && m_has && m_num == in_num) return false;
        m_has = true;
        m_num = in_num;
        return true;
    }
    // The stream begins again (a new subscription or connection): any number is new.
    void proc_forget() { m_has = false; }

private:
    bool m_has = false;
    msg_num_t m_num = 0;
};

}  // namespace History
}  // namespace SDK
}  // namespace Kova
