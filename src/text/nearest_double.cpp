#include "text/nearest_double.h"

#include <cstring>
#include <limits>

namespace schaltix {

namespace {

// Decimal exponents of values that are surely infinite or surely 0 as doubles: 10^309 is
// above the largest double, 10^-324 below half the smallest.
constexpr std::int64_t kInfiniteFrom = 309;
constexpr std::int64_t kZeroUpTo = -324;

constexpr int kMantissaBits = 53;
constexpr int kLowestExponent = -1074;  // of the last place of the smallest subnormal
constexpr int kExponentBias = 1075;     // biased exponent of q * 2^e is e + 1075
constexpr std::uint64_t kImplicitBit = std::uint64_t{1} << (kMantissaBits - 1);

// An unsigned integer of up to kBits bits. The largest number this file makes is the
// divisor 10^1124 (801 digits after the point, down to 10^-324) widened by 2^54: 3789 bits.
class BigNumber {
 public:
  static constexpr std::size_t kBits = 3840;

  explicit BigNumber(std::uint32_t value) {
    limbs_[0] = value;
    size_ = value != 0 ? 1 : 0;
  }

  void multiplyAdd(std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (std::size_t i = 0; i < size_; ++i) {
      carry += std::uint64_t{limbs_[i]} * factor;
      limbs_[i] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    if (carry != 0) limbs_[size_++] = static_cast<std::uint32_t>(carry);
  }

  void shiftLeft(std::size_t bits) {
    if (size_ == 0) return;
    const std::size_t whole = bits / 32, part = bits % 32;
    std::uint32_t shifted[kLimbs + 1] = {};
    for (std::size_t i = 0; i < size_; ++i) {
      const std::uint64_t wide = std::uint64_t{limbs_[i]} << part;
      shifted[i + whole] |= static_cast<std::uint32_t>(wide);
      shifted[i + whole + 1] |= static_cast<std::uint32_t>(wide >> 32);
    }
    size_ += whole + 1;
    std::memcpy(limbs_, shifted, size_ * sizeof limbs_[0]);
    trim();
  }

  void halve() {
    for (std::size_t i = 0; i < size_; ++i)
      limbs_[i] = (limbs_[i] >> 1) | (i + 1 < size_ ? limbs_[i + 1] << 31 : 0);
    trim();
  }

  // Requires other <= *this.
  void subtract(const BigNumber& other) {
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      std::int64_t difference = std::int64_t{limbs_[i]} - borrow;
      if (i < other.size_) difference -= other.limbs_[i];
      borrow = difference < 0 ? 1 : 0;
      limbs_[i] = static_cast<std::uint32_t>(difference + (borrow << 32));
    }
    trim();
  }

  int bitLength() const {
    if (size_ == 0) return 0;
    int bits = static_cast<int>(size_ - 1) * 32;
    for (std::uint32_t top = limbs_[size_ - 1]; top != 0; top >>= 1) ++bits;
    return bits;
  }

  friend int compare(const BigNumber& a, const BigNumber& b) {
    if (a.size_ != b.size_) return a.size_ < b.size_ ? -1 : 1;
    for (std::size_t i = a.size_; i-- > 0;)
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    return 0;
  }

 private:
  static constexpr std::size_t kLimbs = kBits / 32;

  void trim() {
    while (size_ > 0 && limbs_[size_ - 1] == 0) --size_;
  }

  std::uint32_t limbs_[kLimbs + 1] = {};
  std::size_t size_ = 0;
};

BigNumber decimal(std::string_view digits) {
  BigNumber number(0);
  for (char c : digits) number.multiplyAdd(10, static_cast<std::uint32_t>(c - '0'));
  return number;
}

void multiplyByPowerOfTen(BigNumber& number, std::int64_t exponent) {
  for (std::int64_t i = 0; i < exponent; ++i) number.multiplyAdd(10, 0);
}

// numerator / denominator >= 2^exponent
bool atLeastPowerOfTwo(BigNumber numerator, BigNumber denominator, int exponent) {
  if (exponent >= 0)
    denominator.shiftLeft(static_cast<std::size_t>(exponent));
  else
    numerator.shiftLeft(static_cast<std::size_t>(-exponent));
  return compare(numerator, denominator) >= 0;
}

// The mantissa q and exponent e give q * 2^e; q has 53 bits, or fewer for a subnormal.
double fromParts(std::uint64_t mantissa, int exponent) {
  std::uint64_t bits = mantissa;  // a subnormal: biased exponent 0
  if (mantissa >= kImplicitBit) {
    const auto biased = static_cast<std::uint64_t>(exponent + kExponentBias);
    if (biased >= 2047) return std::numeric_limits<double>::infinity();
    bits = biased << (kMantissaBits - 1) | (mantissa - kImplicitBit);
  }
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

double nearestDouble(std::string_view digits, std::int64_t exponent) {
  // The value lies in [10^(count - 1 + exponent), 10^(count + exponent)).
  const auto count = static_cast<std::int64_t>(digits.size());
  if (count == 0 || exponent <= kZeroUpTo - count) return 0.0;
  if (exponent >= kInfiniteFrom + 1 - count) return std::numeric_limits<double>::infinity();

  // The value as an exact fraction.
  BigNumber numerator = decimal(digits);
  BigNumber denominator(1);
  if (exponent >= 0)
    multiplyByPowerOfTen(numerator, exponent);
  else
    multiplyByPowerOfTen(denominator, -exponent);

  // The place of the last mantissa bit: the fraction over 2^binary lies in [2^52, 2^53),
  // unless the value is so small that only a subnormal is left.
  int binary = numerator.bitLength() - denominator.bitLength() - kMantissaBits;
  if (atLeastPowerOfTwo(numerator, denominator, binary + kMantissaBits)) ++binary;
  if (binary < kLowestExponent) binary = kLowestExponent;
  if (binary >= 0)
    denominator.shiftLeft(static_cast<std::size_t>(binary));
  else
    numerator.shiftLeft(static_cast<std::size_t>(-binary));

  // Long division, one quotient bit at a time; the quotient has at most 53 bits.
  std::uint64_t mantissa = 0;
  BigNumber step = denominator;
  step.shiftLeft(kMantissaBits - 1);
  for (int bit = kMantissaBits - 1; bit >= 0; --bit) {
    if (compare(numerator, step) >= 0) {
      numerator.subtract(step);
      mantissa |= std::uint64_t{1} << bit;
    }
    step.halve();
  }

  // What is left decides the rounding: above half up, exactly half to even.
  numerator.shiftLeft(1);
  const int half = compare(numerator, denominator);
  if (half > 0 || (half == 0 && (mantissa & 1) != 0)) ++mantissa;
  if (mantissa == kImplicitBit << 1) {
    mantissa = kImplicitBit;
    ++binary;
  }
  return fromParts(mantissa, binary);
}

}  // namespace schaltix
