// The JSON Lines format's encoding: strings escaped as JSON requires, and bytes that are not
// UTF-8 carried as base64 under a key of their own, so that every path goes out losslessly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

bool valid_utf8(std::string_view s);

// `"<s>"`, escaped; `s` must be valid UTF-8.
void append_json_string(std::string& out, std::string_view s);

// `"<base64 of s>"`.
void append_base64_string(std::string& out, std::string_view s);

// Appends `"key":"<bytes>"` when `bytes` is valid UTF-8, else `"key_bytes":"<base64>"`.
void append_json_path(std::string& out, std::string_view key, std::string_view bytes);

// Appends `,"key":n`.
void append_json_count(std::string& out, const char* key, uint64_t n);

// Appends `,"key":"YYYY-MM-DDTHH:MM:SS[.nnnnnnnnn]Z"`, the fraction only where it is not 0.
void append_json_time(std::string& out, const char* key, int64_t seconds, uint32_t nanoseconds);
