// Addresses and ids read as unsigned big-endian numbers of any width: the
// XOR distance, comparisons and differences that the routing rules use, and
// the way back to a 32-byte address.
//
// A `Number` is its big-endian magnitude without leading zero bytes (zero is
// the empty string), so inputs of any length, 32 bytes or not, compare and
// combine without overflow. Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rive2duraz::nodestore::address {

using Number = std::string;

// The bytes as a number (leading zero bytes dropped).
Number ToNumber(std::string_view bytes);
// Back to an address: left-padded with zero bytes to 32; a wider number
// stays as it is.
std::string ToAddress(const Number& n);

// <0, 0, >0 as a is smaller than, equal to or larger than b, numerically.
int Compare(std::string_view a, std::string_view b);
Number Xor(std::string_view a, std::string_view b);
// |a - b|.
Number AbsDiff(std::string_view a, std::string_view b);
// a XOR 2^bit (bit 0 the least significant).
Number FlipBit(std::string_view a, size_t bit);

// Sort order `IdDESC`: larger numbers first; the last element is the smallest.
bool IdDescLess(const Number& i, const Number& j);
void SortIdDESC(std::vector<Number>& list);

// For n >= 2 with s = floor((2^256 - 1) / n): s*1, s*2, ..., s*(n-1), the
// inner boundaries of n equal parts of the id space; empty for n < 2.
std::vector<Number> BuildArithmeticSequence(int64_t n);

// The boundaries of 16, 6 and 4 equal parts, built once for the process.
const std::vector<Number>& Number_interval();
const std::vector<Number>& Number_interval06();
const std::vector<Number>& Number_quarter();

}  // namespace rive2duraz::nodestore::address
