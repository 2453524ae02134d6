#include "driver/Exports.h"

namespace pelvar {

void CallFinishPayment(FinishPaymentFn fn, std::int64_t amount) {
#if defined(_WIN64)
    // A variadic double travels in XMM1 and in RDX both (the Win64 rule for
    // unprototyped and variadic callees), so 0.0 zeroes whichever register the
    // driver reads.
    using Variadic = void (*)(std::int64_t, ...);
    reinterpret_cast<Variadic>(reinterpret_cast<void*>(fn))(amount, 0.0);
#else
    fn(amount, 0);
#endif
}

} // namespace pelvar
