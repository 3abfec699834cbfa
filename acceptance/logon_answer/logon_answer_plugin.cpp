// A Qt plug-in the client-command road loads into kvclient (a generic
// plug-in named by QT_QPA_GENERIC_PLUGINS, found through QT_PLUGIN_PATH): it
// answers the logon prompt as an operator does, once the prompt shows. The
// user id comes from the plug-in's spec ("kvnlogonanswer:<user id>"), the
// password from KVN_ROAD_LOGON_PASSWORD, which it removes from the
// environment at once.
#include <QApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGenericPlugin>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

namespace {

// The prompt's dialog and edits are named by their control ids.
constexpr const char* kPrompt = "175";
constexpr const char* kUserId = "1235";
constexpr const char* kPassword = "1236";

class LogonAnswer final : public QObject {
public:
    LogonAnswer(QString userId, QString password)
        : m_userId(std::move(userId)), m_password(std::move(password))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::Show && widget && widget->isWindow() && widget->objectName() == kPrompt)
            QTimer::singleShot(0, widget, [this, widget] { Answer(widget); });
        return false;
    }

private:
    void Answer(QWidget* prompt)
    {
        auto* user = prompt->findChild<QLineEdit*>(kUserId);
        auto* password = prompt->findChild<QLineEdit*>(kPassword);
        auto* buttons = prompt->findChild<QDialogButtonBox*>();
        if (!user || !password || !buttons || !buttons->button(QDialogButtonBox::Ok))
            return;
        user->setText(m_userId);
        password->setText(m_password);
        buttons->button(QDialogButtonBox::Ok)->click();
    }

    QString m_userId;
    QString m_password;
};

} // namespace

class LogonAnswerPlugin final : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "logon_answer.json")

public:
    QObject* create(const QString& key, const QString& parameters) override
    {
        if (key != QLatin1String("kvnlogonanswer") || !QCoreApplication::instance())
            return nullptr;
        const char* password = std::getenv("KVN_ROAD_LOGON_PASSWORD");
        auto* answer = new LogonAnswer(parameters, QString::fromLocal8Bit(password ? password : ""));
        ::unsetenv("KVN_ROAD_LOGON_PASSWORD");
        QCoreApplication::instance()->installEventFilter(answer);
        return answer;
    }
};

#include "logon_answer_plugin.moc"
