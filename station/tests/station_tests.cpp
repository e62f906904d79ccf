// Runs the station's QtTest classes: all of them, or the one named first.
#include "test_registry.h"

#include <QApplication>
#include <QTest>

#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("DokviraTests"));
    QCoreApplication::setApplicationName(QStringLiteral("DokviraTests"));
    // A first argument that does not start with '-' names the one class to run; an argument
    // starting with '-' is left for QtTest, so "TextTest -v2" runs only TextTest, verbosely.
    const char* only = argc > 1 && argv[1][0] != '-' ? argv[1] : nullptr;
    // The class name is dropped here, so every qExec call sees argv[0] followed only by QtTest
    // options.
    std::vector<char*> args{argv[0]};
    for (int i = only ? 2 : 1; i < argc; ++i)
        args.push_back(argv[i]);
    int failures = 0;
    bool ran = false;
    for (const auto& t : dokvira::test::registry()) {
        if (only && std::strcmp(only, t.name) != 0)
            continue;
        ran = true;
        auto object = t.make();
        // A nonzero qExec result means that class had failures, so any failing class makes the sum
        // nonzero.
        failures += QTest::qExec(object.get(), static_cast<int>(args.size()), args.data());
    }
    // Exit code 2 when nothing ran is kept apart from 1, which means failed tests.
    if (!ran) {
        qWarning("no test class named %s", only);
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
