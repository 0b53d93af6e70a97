// Exact decimal arithmetic for order prices and deal amounts: a value is an
// arbitrary-precision integer times a power of ten, so that no floating
// step comes between the amounts and the one double an order carries.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelb_chain/db/big.h"

namespace zelb_chain::mining {

// Digits × 10^Exponent.
struct ExactDecimal {
  db::BigInt Digits;
  int32_t Exponent = 0;
};

// The decimal with the fewest significant digits that reads back as v (the
// shortest round-trip text of the double); none for NaN and infinities.
std::optional<ExactDecimal> ShortestDecimal(double v);
// a × d, truncated toward zero to an integer.
db::BigInt MulTruncate(const db::BigInt& a, const ExactDecimal& d);
// The most x ≥ 0 with MulTruncate(x, d) ≤ limit; d > 0, limit ≥ 0.
db::BigInt MostWithin(const db::BigInt& limit, const ExactDecimal& d);
// num ÷ den to `places` decimals, the last one rounded half up; num ≥ 0,
// den > 0.
ExactDecimal DivideHalfUp(const db::BigInt& num, const db::BigInt& den, uint32_t places);
// Rounded half up to `places` decimals (unchanged when it has no more);
// d ≥ 0.
ExactDecimal RoundHalfUp(const ExactDecimal& d, uint32_t places);
// The double nearest to the decimal.
double ToDouble(const ExactDecimal& d);
// The decimal as plain text ("1.67", "-0.05", "300").
std::string DecimalText(const ExactDecimal& d);

// The price of an order of a of token A for b of token B: b ÷ a to 16
// places, then to `places` (at most 16 count), both half up, then the
// nearest double; a > 0.
double OrderPrice(const db::BigInt& a, const db::BigInt& b, uint64_t places);
// Whether price is OrderPrice(a, b, places) for some places from 0 to 16
// (every count of places a builder can use); false when a is not above 0.
bool IsOrderPriceAtSomePlaces(double price, const db::BigInt& a, const db::BigInt& b);

}  // namespace zelb_chain::mining
