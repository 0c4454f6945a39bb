// Every test here fails when QML reports a script error while it runs, its teardown
// included: a form whose bindings read a model destroyed before it prints a TypeError
// for each of them (as the application would at quit).
#include <QMutex>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

QMutex g_mutex;
QStringList g_errors;
QtMessageHandler g_previous = nullptr;

void watchMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QLatin1String("TypeError")) || message.contains(QLatin1String("ReferenceError"))) {
        QMutexLocker lock(&g_mutex);
        g_errors << message;
    }
    if (g_previous)
        g_previous(type, context, message);
}

class QmlScriptErrorListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        QMutexLocker lock(&g_mutex);
        g_errors.clear();
    }
    // End events reach the listeners last added first: this one still counts for the test.
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        QStringList errors;
        {
            QMutexLocker lock(&g_mutex);
            errors.swap(g_errors);
        }
        if (!errors.isEmpty())
            ADD_FAILURE() << "QML script errors:\n" << errors.join(QLatin1Char('\n')).toStdString();
    }
};

const bool g_installed = [] {
    g_previous = qInstallMessageHandler(watchMessages);
    ::testing::UnitTest::GetInstance()->listeners().Append(new QmlScriptErrorListener);
    return true;
}();

} // namespace
