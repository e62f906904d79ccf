// The message boxes of the station behind one interface, so tests can answer
// them and read what they said.
#pragma once

#include <QString>

#include <memory>

class QWidget;

namespace dokvira {

class Prompts {
public:
    virtual ~Prompts() = default;
    virtual void error(QWidget* parent, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& text) = 0;
    virtual void information(QWidget* parent, const QString& text) = 0;
    // Yes/No; true for Yes.
    virtual bool confirm(QWidget* parent, const QString& text) = 0;
};

Prompts& prompts();
void setPrompts(std::unique_ptr<Prompts> p);

} // namespace dokvira
