// The REGEDIT4 text of the configuration file as a document: its lines
// (kept byte for byte), the sections and values found in them, and what
// did not parse. Pure functions of the text; the store and its fuzz
// target drive them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config_store.h"

namespace kdm::platform::regedit {

struct Section {
    std::string folded;  // key in ASCII lower case
    size_t insertAt = 0; // line index after the section's last value
    bool deletion = false;
};

struct Entry {
    size_t section = 0;
    std::string name; // as spelled in the file
    std::string folded;
    size_t firstLine = 0;
    size_t lineCount = 0;
    RegValue value;
};

struct Problem {
    size_t line = 0; // 1-based
    std::string reason;
};

// Lines keep their terminators, so joining them gives back the file.
struct Document {
    std::vector<std::string> lines;
    std::vector<Section> sections;
    std::vector<Entry> entries;
    std::vector<Problem> problems;
    bool crlf = false;
};

std::string Fold(std::string_view s);

std::string_view Trim(std::string_view s);

// A line without its terminator ("\n" or "\r\n").
std::string_view Body(const std::string& line);

// Never fails: what does not parse is kept as lines and told in problems.
Document Parse(const std::string& content);

const Entry* FindEntry(const Document& doc, const std::string& key, const std::string& name);

bool HasKey(const Document& doc, const std::string& key);

// Keys become "[...]" lines: no control characters, no empty component, and
// no leading '-', which would read back as a deletion.
bool ValidKey(std::string_view key);

bool ValidName(std::string_view name);

// The lines of one value, without terminators. Hex data wraps like
// regedit's own exports: a trailing backslash, continuation indented by two.
std::vector<std::string> FormatValue(std::string_view name, const RegValue& value);

void Terminate(std::string& line, const char* eol);

std::string Join(const std::vector<std::string>& lines);

} // namespace kdm::platform::regedit
