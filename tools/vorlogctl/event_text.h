// How dump and export show an event: its time with the zone, and a typed
// event's fields by name, as text and as JSON.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "vorlog/traceformat/reader.h"

namespace vorlogctl {

// ISO 8601 with nanoseconds and the zone: "...Z" in UTC, "...+01:00" in local time.
std::string EventTime(std::uint64_t ns, bool local);

// "hex digits" of bytes.
std::string HexText(const std::uint8_t* p, std::uint32_t n);

// A typed event's fields as `name=value ...` (strings quoted); false with
// the reason when the event has no schema or its bytes do not match it.
bool FieldsText(const vorlog::trace::TraceEvent& e, std::string* out, std::string* why);

// The same as a JSON object: integers as numbers (exact, also 64-bit), bool,
// double, strings as UTF-8, bytes as hex, GUIDs as text, pointers as "0x...".
bool FieldsJson(const vorlog::trace::TraceEvent& e, nlohmann::ordered_json* out, std::string* why);

// "start", "stop" or the opcode number.
std::string OpcodeText(std::uint8_t opcode);

}  // namespace vorlogctl
