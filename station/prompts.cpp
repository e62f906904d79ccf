/*
 * Gives the station's message boxes one replaceable instance. prompts() returns the one installed
 * by setPrompts, or creates a QMessageBox-based one on first use.
 */
#include "prompts.h"

#include <QApplication>
#include <QMessageBox>

namespace dokvira {

namespace {

class BoxPrompts : public Prompts {
public:
    void error(QWidget* parent, const QString& text) override {
        QMessageBox::critical(parent, QApplication::applicationDisplayName(), text);
    }
    void warning(QWidget* parent, const QString& text) override {
        QMessageBox::warning(parent, QApplication::applicationDisplayName(), text);
    }
    void information(QWidget* parent, const QString& text) override {
        QMessageBox::information(parent, QApplication::applicationDisplayName(), text);
    }
    bool confirm(QWidget* parent, const QString& text) override {
        // Titled "Confirm" rather than with the application's display name like the other boxes.
        return QMessageBox::question(parent, QStringLiteral("Confirm"), text,
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }
};

// A function-local static, so the holder exists before any caller reaches it.
std::unique_ptr<Prompts>& instance() {
    static std::unique_ptr<Prompts> p;
    return p;
}

} // namespace

Prompts& prompts() {
    auto& p = instance();
    if (!p)
        p = std::make_unique<BoxPrompts>();
    return *p;
}

void setPrompts(std::unique_ptr<Prompts> p) {
    // Destroys the previous instance, so references obtained from prompts() before this call no
    // longer hold.
    instance() = std::move(p);
}

} // namespace dokvira
