// Random texts into the wallet's amount parser: whatever parses must print
// as a plain text that parses back to the same value, and scaling, sums and
// quotients of it must not crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelbwallet/wallet/common/decimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zelbwallet::wallet::common::Decimal;
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = Decimal::Parse(text);
  if (!d) return 0;
  auto again = Decimal::Parse(d->String());
  if (!again || !(*again == *d)) std::abort();
  (void)d->Shift(8).IntPart();
  (void)d->Shift(8).Uint64();
  (void)d->Add(*d).String();
  (void)d->Div(Decimal::FromInt(3));
  if (!d->IsZero()) (void)Decimal::FromInt(1).Div(*d);
  return 0;
}
