/*
 * Builds the platform-expert report: ioreg's output when PATH has ioreg, otherwise a single
 * ioreg-style IOPlatformUUID line. That line comes from the firmware UUID file or, failing that,
 * the machine-id file. Each source must match its exact shape and is upper-cased, so a missing or
 * malformed file gives no line.
 */
#include "platform_ioreg.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>

namespace orvalis {

namespace {

std::optional<std::string> first_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The firmware's UUID, already 8-4-4-4-12.
std::optional<std::string> firmware_uuid(const std::string& path) {
  auto line = first_line_of(path);
  // The layout is 8-4-4-4-12: 36 characters, with dashes at 8, 13, 18 and 23 and hex digits
  // everywhere else.
  if (!line || line->size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < line->size(); ++i) {
    bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    char c = (*line)[i];
    if (dash_here ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return upper(*line);
}

// The machine id is 32 hex digits; written in the UUID's grouping so both sources look alike.
std::optional<std::string> machine_id_uuid(const std::string& path) {
  auto line = first_line_of(path);
  if (!line || line->size() != 32 || !all_hex(*line)) return std::nullopt;
  const std::string& s = *line;
  // For example, "0123456789abcdef0123456789abcdef" becomes
  // "01234567-89AB-CDEF-0123-456789ABCDEF".
  return upper(s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" +
               s.substr(16, 4) + "-" + s.substr(20));
}

}  // namespace

std::string platform_expert_report_from(const PlatformIdFiles& files) {
  auto uuid = firmware_uuid(files.firmware_uuid);
  if (!uuid) uuid = machine_id_uuid(files.machine_id);
  if (!uuid) return {};
  // The property line as ioreg writes it, so one parser reads both.
  return "    \"IOPlatformUUID\" = \"" + *uuid + "\"\n";
}

ProcessOutput platform_expert_report(const PlatformIdFiles& files) {
  if (auto ioreg = find_in_path("ioreg"))
    return run_capturing({*ioreg, "-rd1", "-c", "IOPlatformExpertDevice"});
  // Reported as a process that started and exited 0, even when out is empty, so a missing id reads
  // as a report without a match rather than a failure.
  ProcessOutput own;
  own.started = true;
  own.exit_status = 0;
  own.out = platform_expert_report_from(files);
  return own;
}

}  // namespace orvalis
