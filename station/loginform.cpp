/*
 * Builds the connection dialog: logo, user name, masked password, a host field preset to
 * "localhost", a disabled save-password box, and Connect and Cancel wired to accept and reject.
 * Each showing switches the keyboard to English and refills user and host from the settings,
 * taking the defaults or the last-used values by the offer-last flag. It then centres the dialog
 * on its screen and gives focus to the user name if that is empty, otherwise to the password.
 */
#include "loginform.h"

#include "keyboard.h"
#include "settings.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace dokvira {

QPixmap dokviraLogo() {
    // A missing resource yields a null pixmap, and the logo label then stays empty.
    return QPixmap(QStringLiteral(":/dokvira/logo.xpm"));
}

LoginForm::LoginForm(StationSettings& settings, QWidget* parent)
    : QDialog(parent), m_settings(settings) {
    setWindowTitle(QStringLiteral("Connect to KDM"));
    // CustomizeWindowHint drops the default decorations, so only the title and the close button
    // remain.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);

    auto* logo = new QLabel(this);
    logo->setPixmap(dokviraLogo());
    logo->setAlignment(Qt::AlignCenter);

    m_username = new QLineEdit(this);
    m_username->setObjectName(QStringLiteral("username"));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_hostname = new QLineEdit(QStringLiteral("localhost"), this);
    m_hostname->setObjectName(QStringLiteral("hostname"));
    m_savePassword = new QCheckBox(QStringLiteral("Save password"), this);
    // It starts disabled; only a caller going through savePasswordBox() can enable it.
    m_savePassword->setEnabled(false);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Username:"), m_username);
    form->addRow(QStringLiteral("Password:"), m_password);
    form->addRow(QStringLiteral("Hostname:"), m_hostname);

    m_connect = new QPushButton(QStringLiteral("&Connect"), this);
    // Being the default button, Enter in any field connects.
    m_connect->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("C&ancel"), this);
    connect(m_connect, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_savePassword);
    buttons->addStretch();
    buttons->addWidget(m_connect);
    buttons->addWidget(m_cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(logo);
    layout->addLayout(form);
    layout->addLayout(buttons);
    resize(273, 220);
}

QString LoginForm::username() const {
    return m_username->text();
}
QString LoginForm::password() const {
    return m_password->text();
}
QString LoginForm::hostname() const {
    return m_hostname->text();
}

void LoginForm::selectPassword() {
    m_password->setFocus();
    // Selecting everything lets the next keystroke replace the whole old password.
    m_password->selectAll();
}

void LoginForm::showEvent(QShowEvent* event) {
    // English comes first so that typing in the user and password fields starts in that layout.
    keyboard().activate(QLatin1String(kLayoutEnglish));
    // With offer-last off and no default user, this falls back to the last-used user; with it on,
    // the default is never consulted.
    QString user = m_offerLast ? QString() : m_settings.text(key::DefaultUsername);
    if (user.isEmpty())
        user = m_settings.text(key::Username);
    m_username->setText(user);
    QString host = m_offerLast ? QString() : m_settings.text(key::DefaultHostname);
    if (host.isEmpty())
        host = m_settings.text(key::Hostname);
    // An empty preset keeps what the field holds ("localhost" at first).
    if (!host.isEmpty())
        m_hostname->setText(host);
    // The base show runs before moving, so the size used for centring is final.
    QDialog::showEvent(event);
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    if (m_username->text().isEmpty())
        m_username->setFocus();
    else
        m_password->setFocus();
}

} // namespace dokvira
