/*
 * A dispatch object whose Invoke answers every call with DISP_E_MEMBERNOTFOUND.
 */
#include "KvrlnBrsrCtrl/KvRma6.h"

#include "KvrlnBrsrCtrl/AddinModule.h"

namespace kv::addin {

KvRma6::KvRma6() : lock_(Module()) {}

HRESULT KvRma6::Invoke(int32_t, DispParams&, Variant*) { return DISP_E_MEMBERNOTFOUND; }

}  // namespace kv::addin
