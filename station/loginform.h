// "Connect to KDM": user name, password and host of the recorder.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace dokvira {

class StationSettings;

class LoginForm : public QDialog {
    Q_OBJECT
public:
    explicit LoginForm(StationSettings& settings, QWidget* parent = nullptr);

    QString username() const;
    QString password() const;
    QString hostname() const;
    void selectPassword();
    // On: the next showings offer the user and host that connected last,
    // whatever the defaults say (connecting again after a lost connection).
    void setOfferLastConnection(bool on) { m_offerLast = on; }

    QLineEdit* usernameEdit() const { return m_username; }
    QLineEdit* passwordEdit() const { return m_password; }
    QLineEdit* hostnameEdit() const { return m_hostname; }
    QCheckBox* savePasswordBox() const { return m_savePassword; }
    QPushButton* connectButton() const { return m_connect; }
    QPushButton* cancelButton() const { return m_cancel; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    StationSettings& m_settings;
    QLineEdit* m_username;
    QLineEdit* m_password;
    QLineEdit* m_hostname;
    QCheckBox* m_savePassword;
    QPushButton* m_connect;
    QPushButton* m_cancel;
    bool m_offerLast = false;
};

// The logo of the login window and the about box.
QPixmap dokviraLogo();

} // namespace dokvira
