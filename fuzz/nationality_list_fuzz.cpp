// Any bytes as "param1.dat": splitting never fails, and every lookup answers
// an item of the list or "Not specified".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nationalities.h"

namespace {
// Aborts when the condition fails, so the fuzzer records the input as a crash.
void Check(bool condition) {
    if (!condition)
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const dokvira::NationalityList list = dokvira::NationalityList::parse(text);
    size_t total = 0;
    for (const std::string& item : list.items()) {
        Check(item.size() <= size);
        total += item.size();
    }
    // The items' lengths together must not exceed the input's length.
    Check(total <= size);
    const std::vector<std::string> names = list.names();
    auto known = [&](const std::string& name) {
        return name == dokvira::kNotSpecified ||
               std::find(names.begin(), names.end(), name) != names.end();
    };
    // Each name goes to its id text and back, and must come back as a listed name or
    // kNotSpecified; idOf's result is ignored.
    for (const std::string& name : names) {
        const std::string id = list.idTextOf(name);
        Check(known(list.nameOf(id)));
        list.idOf(name);
    }
    // Zero, a negative id and one far beyond any list must still map to a known name.
    for (int64_t id : {int64_t(0), int64_t(1), int64_t(-1), int64_t(1) << 40})
        Check(known(list.nameOf(id)));
    return 0;
}
