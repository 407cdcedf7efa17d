#pragma once

#include <cstdint>
#include <string>

namespace drovik {

std::string stars(std::size_t count);

// n of total chunks, as a percentage (0 when there are no chunks).
double share(std::uint64_t n, std::uint64_t total);

std::string start_line(std::uint64_t file_size, std::uint64_t total_chunks);

// Progress after writing chunk n (from 1): the share shown rounded down to one decimal.
std::string progress_line(std::uint64_t n, std::uint64_t total_chunks);

// Acknowledged share, rounded to two decimals.
std::string incomplete_line(std::uint64_t acknowledged, std::uint64_t total_chunks);

// Minutes and seconds of a run, seconds not zero-padded: 65.3 -> "[ 1:5.3 ]".
std::string elapsed_line(double seconds);

}  // namespace drovik
