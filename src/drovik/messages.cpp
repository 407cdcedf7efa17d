/*
 * Formats the console texts with snprintf into fixed local buffers, which cut a text off rather
 * than overrun; share() supplies the percentages for the progress and incomplete lines.
 */
#include "drovik/messages.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "drovik/settings.hpp"

namespace drovik {

std::string stars(std::size_t count) { return std::string(count, '*'); }

double share(std::uint64_t n, std::uint64_t total) {
  if (total == 0) return 0.0;
  return static_cast<double>(n) / static_cast<double>(total) * 100.0;
}

std::string start_line(std::uint64_t file_size, std::uint64_t total_chunks) {
  char text[160];
  std::snprintf(text, sizeof text, "Starting transmission... File size: [%" PRIu64 " bytes]  | Total chunks: %" PRIu64,
                file_size, total_chunks);
  return text;
}

std::string progress_line(std::uint64_t n, std::uint64_t total_chunks) {
  // Rounding down happens before printf can round up: 2999 of 3000 is 99.967 %, which %.1f alone
  // would print as 100.0, but is shown as 99.9.
  const double shown = std::floor(share(n, total_chunks) * 10.0) / 10.0;
  char text[160];
  std::snprintf(text, sizeof text, "Writing (%.1f %%) - Sent chunk %" PRIu64 " of %" PRIu64 " [%" PRIu64 " bytes]",
                shown, n, total_chunks, n * static_cast<std::uint64_t>(CHUNK_SIZE));
  return text;
}

std::string incomplete_line(std::uint64_t acknowledged, std::uint64_t total_chunks) {
  char text[96];
  std::snprintf(text, sizeof text, "ERROR - Download incomplete (%.2f %%)", share(acknowledged, total_chunks));
  return text;
}

std::string elapsed_line(double seconds) {
  // Both parts come from the same total: 125.5 seconds give 2 minutes and a rest of 5.5.
  const double minutes = std::floor(seconds / 60.0);
  const double rest = std::fmod(seconds, 60.0);
  char text[128];
  std::snprintf(text, sizeof text, "DEBUG - Total execution time: [ %.0f:%.1f ]    (%.1f sec)", minutes, rest, seconds);
  return text;
}

}  // namespace drovik
