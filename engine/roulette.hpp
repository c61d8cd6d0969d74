// The facts of the European wheel that the strategy bets on: which numbers are red and black,
// what a won colour stake pays and what a zero gives back on a la partage table.
//
// The red numbers are written here once; the bit mask and the black numbers (every other
// number from 1 to 36; zero is neither) are derived from them.
#pragma once

#include "engine/money.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace chromatrail::roulette {

using money::Num;

// The winning numbers run from kZero to kHighest.
inline constexpr int kZero = 0;
inline constexpr int kHighest = 36;

// The 18 red numbers, in the order of the lists the strategy builds.
inline constexpr std::array<int, 18> kRedNumbers{1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36};

// Bit k set for the red number k.
inline constexpr std::uint64_t kRedMask = [] {
    std::uint64_t mask = 0;
    for (const int n : kRedNumbers) {
        mask |= std::uint64_t{1} << n;
    }
    return mask;
}();
static_assert(std::popcount(kRedMask) == 18 && (kRedMask >> (kHighest + 1)) == 0 && (kRedMask & 1U) == 0,
              "18 distinct red numbers from 1 to 36");

// 1 when the number v is red, 0 for zero and anything outside the wheel, without a branch on
// the colour (a negative v is a huge unsigned value).
constexpr std::uint64_t red_bit(std::int64_t v) noexcept {
    const auto u = static_cast<std::uint64_t>(v);
    return (kRedMask >> (u & 63U)) & static_cast<std::uint64_t>(u <= static_cast<std::uint64_t>(kHighest));
}

// Whether the number v is red; false for zero and anything outside the wheel.
constexpr bool is_red(std::int64_t v) noexcept { return red_bit(v) != 0; }

// The 18 black numbers (the 18 red ones leave 18 of 1 to 36), in ascending order.
inline constexpr std::array<int, 18> kBlackNumbers = [] {
    std::array<int, 18> black{};
    std::size_t k = 0;
    for (int n = kZero + 1; n <= kHighest; ++n) {
        if (!is_red(n)) {
            black.at(k++) = n;
        }
    }
    return black;
}();

// A won colour stake pays even money: the stake comes back twice, round(2 * stake, 2).
inline constexpr std::int64_t kEvenMoneyFactor = 2;
inline Num even_money_payout(const Num& stake) noexcept { return money::round2(money::times(kEvenMoneyFactor, stake)); }

// On a la partage table a zero gives back half the stake, round(0.5 * stake, 2).
inline constexpr double kLaPartageShare = 0.5;
inline Num la_partage_refund(const Num& stake) noexcept {
    return money::round2(Num::of_float(kLaPartageShare * stake.as_double()));
}

}  // namespace chromatrail::roulette
