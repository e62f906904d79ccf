/*
 * Builds printf-style messages into strings, copies messages into the fixed buffer of EException,
 * and turns the exception being handled into text.
 */
#include "frame/exceptions.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "frame/lists.h"

namespace kdm {

// The first pass formats a copy of args into a 256-byte stack buffer. A 300-character result does
// not fit, so a 300-character string is formatted a second time from the original args, with room
// for the terminator.
std::string VFormat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = VFormat(format, args);
    va_end(args);
    return out;
}

// Messages longer than 511 characters are cut so that the terminator still fits.
EException::EException(const char* message, int32_t number1, int32_t number2)
    : m_number1(number1), m_number2(number2) {
    if (message == nullptr)
        message = "";
    size_t n = std::strlen(message);
    if (n >= kMessageCapacity)
        n = kMessageCapacity - 1;
    std::memcpy(m_message, message, n);
    m_message[n] = '\0';
}

const char* CurrentExceptionText() {
    try {
        // Rethrows the active exception so that the catch clauses can sort it by type; more
        // specific types come first.
        throw;
    } catch (const EException& e) {
        return e.Message();
    } catch (const std::bad_alloc&) {
        return CListException::Text(CListException::Overflow);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown Exception";
    }
}

} // namespace kdm
