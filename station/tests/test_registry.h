// Each QtTest class registers itself; the runner picks one by name.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace dokvira::test {

struct Registered {
    const char* name;
    std::function<std::unique_ptr<QObject>()> make;
};

// A function-local static is built on first use, so Registrars run from other files' static
// initialisers find it ready whatever order those files initialise in.
inline std::vector<Registered>& registry() {
    static std::vector<Registered> r;
    return r;
}

struct Registrar {
    Registrar(const char* name, std::function<std::unique_ptr<QObject>()> make) {
        registry().push_back({name, std::move(make)});
    }
};

} // namespace dokvira::test

// Defines a file-static Registrar that runs before main and adds the class under its spelled name,
// which the runner's first argument must match exactly.
#define DOKVIRA_TEST(Class)                                                                        \
    static const ::dokvira::test::Registrar registrar_##Class(                                     \
        #Class, [] { return std::unique_ptr<QObject>(new Class); });
