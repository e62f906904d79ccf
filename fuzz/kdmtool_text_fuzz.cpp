// kdmtool's text handling of user input: addresses, tape names, times, the
// code page conversion both ways and CSV quoting.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kdmtool/kdmtool.h"

namespace {

// The field back from its RFC 4180 form.
std::string UnquoteCsv(const std::string& field) {
    if (field.empty() || field[0] != '"')
        return field;
    std::string out;
    for (size_t i = 1; i + 1 < field.size(); ++i) {
        out.push_back(field[i]);
        if (field[i] == '"')
            ++i; // the doubled quote
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    kdmtool::RemoteSpec remote;
    if (kdmtool::ParseRemote(text, &remote) &&
        (remote.user.empty() || remote.host.empty() || remote.host.find('@') != std::string::npos))
        std::abort();
    if (kdmtool::TapeNumber(text) < -1)
        std::abort();
    std::string literal;
    if (kdmtool::TimeLiteral(text, &literal) &&
        (literal.size() < 2 || literal.front() != '"' || literal.back() != '"'))
        std::abort();

    // Every byte of the code page has a character: the way back is exact.
    std::string utf8;
    kdmtool::AppendFromCodePage(text, &utf8);
    if (kdmtool::ToCodePage(utf8) != text)
        std::abort();

    std::string field;
    kdmtool::AppendCsvField(text, &field);
    if (UnquoteCsv(field) != text)
        std::abort();
    std::string json;
    kdmtool::AppendJsonString(utf8, &json);
    if (json.size() < 2 || json.front() != '"' || json.back() != '"')
        std::abort();
    return 0;
}
