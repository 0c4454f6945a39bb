#include "Views/AgentConnection/AgentConnectionController.h"
#include "Models/InterfacePreferences.h"
#include "Views/Common/WindowEnvironment.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

// A page's world: every port answers from these fields.
struct World {
    bool running = true;
    bool manifestWritten = true;
    std::optional<QString> helper = QStringLiteral("/opt/brintovale/libexec/brintovale/brintovale-mcp");
    bool helperExecutable = true;
    QString instruction = QStringLiteral("setup text");
    std::optional<QString> clipboard;
    int manifestRefreshes = 0;
    std::optional<JobMap> jobs;
    QString language = QStringLiteral("zh-Hans");

    AgentConnectionController::Ports ports()
    {
        AgentConnectionController::Ports p;
        p.isServerRunning = [this] { return running; };
        p.refreshConnectionManifest = [this] {
            ++manifestRefreshes;
            return manifestWritten;
        };
        p.helperLocation = [this] { return helper; };
        p.isExecutableFile = [this](const QString &) { return helperExecutable; };
        p.instruction = [this](const QString &path, const QString &lang) {
            return instruction.isEmpty() ? QString() : instruction + " " + path + " " + lang;
        };
        p.writeClipboard = [this](const QString &text) { clipboard = text; };
        p.jobs = [this]() -> const JobMap * { return jobs ? &*jobs : nullptr; };
        p.language = [this] { return language; };
        return p;
    }
};

JobSnapshot job(ImportedTranscriptionSourceKind kind, ImportedTranscriptionJobStatus status,
                std::optional<QString> progress = std::nullopt)
{
    JobSnapshot j;
    j.operationID = QUuid::createUuid();
    j.sourceKind = kind;
    j.status = status;
    j.progressDescription = progress;
    return j;
}

} // namespace

TEST(AgentConnection, eachFailedCheckShowsItsMessageAndLeavesTheClipboard)
{
    struct Case {
        const char *name;
        std::function<void(World &)> breakIt;
        const char *message;
        int refreshes;
    };
    const Case cases[] = {
        {"no application location", [](World &w) { w.helper.reset(); }, "无法确定 Brintovale 应用位置。请重启应用后重试。", 0},
        {"helper missing", [](World &w) { w.helperExecutable = false; },
         "MCP Helper 未随应用安装。请重新安装 Brintovale，或重新构建应用后再试。", 0},
        {"service stopped", [](World &w) { w.running = false; }, "本机转录服务未启动。请重启 Brintovale 后再复制 MCP 配置。", 0},
        {"files not written", [](World &w) { w.manifestWritten = false; },
         "本机转录服务未启动。请重启 Brintovale 后再复制 MCP 配置。", 1},
        {"no setup text", [](World &w) { w.instruction.clear(); }, "无法生成 MCP 配置。请重试。", 1},
    };
    for (const Case &c : cases) {
        World w;
        c.breakIt(w);
        AgentConnectionController controller(w.ports());
        controller.copyMCPConfiguration();
        EXPECT_EQ(controller.copyError().value_or(QString()), QString::fromUtf8(c.message)) << c.name;
        EXPECT_EQ(controller.copyButton(), (AgentConnectionController::CopyButton{"重试", false, true})) << c.name;
        EXPECT_FALSE(w.clipboard.has_value()) << c.name;
        EXPECT_EQ(w.manifestRefreshes, c.refreshes) << c.name << ": the files are only refreshed while the service runs";
    }
    World stopped;
    stopped.running = false;
    EXPECT_EQ(AgentConnectionController(stopped.ports()).serviceStatusText(), "未启动");
    EXPECT_EQ(AgentConnectionController(World{}.ports()).serviceStatusText(), "已就绪");
}

TEST(AgentConnection, aCopyShowsCopiedThenReturnsAndARetryClearsTheError)
{
    World w;
    w.running = false;
    AgentConnectionController controller(w.ports());
    controller.copiedResetMs = 50;
    EXPECT_EQ(controller.copyButton().title, "复制给你的 AI");
    controller.copyMCPConfiguration();
    ASSERT_TRUE(controller.copyError().has_value());

    w.running = true;
    controller.copyMCPConfiguration();
    EXPECT_FALSE(controller.copyError().has_value()) << "a successful retry removes the error at once";
    EXPECT_EQ(w.clipboard.value_or(QString()), "setup text /opt/brintovale/libexec/brintovale/brintovale-mcp zh-Hans");
    EXPECT_EQ(controller.copyButton(), (AgentConnectionController::CopyButton{"已复制", true, false}));
    EXPECT_TRUE(waitUntil([&] { return !controller.didCopyMCPConfiguration(); }, 5000));
    EXPECT_EQ(controller.copyButton().title, "复制给你的 AI");
}

TEST(AgentConnection, onlyQueuedOrRunningAgentJobsShowAndEnglishTextsFollowTheLanguage)
{
    World w;
    AgentConnectionController controller(w.ports());
    EXPECT_FALSE(controller.activeRemoteJob()) << "no job manager yet";
    w.jobs = JobMap{};
    for (auto kind : {ImportedTranscriptionSourceKind::manual, ImportedTranscriptionSourceKind::meeting,
                      ImportedTranscriptionSourceKind::dji}) {
        const JobSnapshot j = job(kind, ImportedTranscriptionJobStatus::running);
        w.jobs->insert(j.operationID, j);
    }
    for (auto status : {ImportedTranscriptionJobStatus::completed, ImportedTranscriptionJobStatus::failed,
                        ImportedTranscriptionJobStatus::cancelled}) {
        const JobSnapshot j = job(ImportedTranscriptionSourceKind::agent, status);
        w.jobs->insert(j.operationID, j);
    }
    EXPECT_FALSE(controller.activeRemoteJob());
    EXPECT_EQ(controller.apiStatusText(), "本地 API 已就绪");

    const JobSnapshot queued = job(ImportedTranscriptionSourceKind::agent, ImportedTranscriptionJobStatus::queued);
    w.jobs->insert(queued.operationID, queued);
    EXPECT_EQ(controller.apiStatusText(), "Agent 转录任务 · 处理中");
    // The job manager keeps its fixed progress texts as keys.
    (*w.jobs)[queued.operationID].progressDescription = QStringLiteral("正在初始化...");
    EXPECT_EQ(controller.apiStatusText(), "Agent 转录任务 · 正在初始化...");

    w.language = QStringLiteral("en");
    EXPECT_EQ(controller.apiStatusText(), "Agent transcription · Starting...");
    EXPECT_EQ(controller.copyButton().title, "Copy for your AI");
    w.running = false;
    controller.copyMCPConfiguration();
    EXPECT_EQ(controller.copyError().value_or(QString()),
              "The local transcription service is not running. Restart Brintovale, then copy the MCP configuration again.");
    w.running = true;
    controller.copyMCPConfiguration();
    EXPECT_TRUE(w.clipboard.value_or(QString()).endsWith(" en")) << "the setup text is built for the language";
}

namespace {
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems())
        if (QQuickItem *found = findItem(child, name))
            return found;
    return nullptr;
}
} // namespace

// The QML page over the controller: states, the copy control, the job group, the
// language switch, no QML warning; its picture goes to the screenshot folder.
TEST(AgentConnection, thePageDrawsTheStatesAndIsCaptured)
{
    Settings &settings = installInMemorySettings();
    settings.interface->setAppLanguage(QStringLiteral("zh"));
    World w;
    w.running = false;
    AgentConnectionController controller(w.ports());
    QQuickView view;
    QStringList warnings;
    QObject::connect(view.engine(), &QQmlEngine::warnings, [&](const QList<QQmlError> &errors) {
        for (const QQmlError &e : errors)
            warnings << e.toString();
    });
    WindowEnvironment::install(*view.engine());
    view.setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue<QObject *>(&controller)}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(AgentConnectionController::pageSource());
    ASSERT_EQ(view.status(), QQuickView::Ready) << warnings.join('\n').toStdString();
    view.resize(760, 520);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.isExposed(); }));
    QQuickItem *root = view.rootObject();
    auto textOf = [&](const char *name) {
        QQuickItem *item = findItem(root, QString::fromLatin1(name));
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    };
    auto shown = [&](const char *name) {
        QQuickItem *item = findItem(root, QString::fromLatin1(name));
        return item && item->isVisible();
    };
    EXPECT_EQ(textOf("serviceStatus"), "未启动");
    EXPECT_FALSE(shown("copyError"));
    EXPECT_FALSE(shown("agentJobGroup"));
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(findItem(root, QStringLiteral("agentClient_%1").arg(i))) << "every client in the grid";

    QQuickItem *button = findItem(root, QStringLiteral("copyMCPConfiguration"));
    ASSERT_TRUE(button);
    auto click = [&] {
        const QPointF c = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(&view, Qt::LeftButton, {}, c.toPoint());
        drainEvents();
    };
    click();
    EXPECT_EQ(controller.copyTitle(), "重试");
    EXPECT_TRUE(shown("copyError"));
    EXPECT_FALSE(w.clipboard.has_value());

    w.running = true;
    w.jobs = JobMap{};
    const JobSnapshot running = job(ImportedTranscriptionSourceKind::agent, ImportedTranscriptionJobStatus::running,
                                    QStringLiteral("正在转写 1/3"));
    w.jobs->insert(running.operationID, running);
    controller.refresh();
    click();
    drainEvents();
    EXPECT_EQ(textOf("serviceStatus"), "已就绪");
    EXPECT_EQ(controller.copyTitle(), "已复制");
    EXPECT_FALSE(shown("copyError")) << "a successful retry removes the error at once";
    EXPECT_TRUE(shown("agentJobGroup"));
    EXPECT_EQ(textOf("agentJob"), "Agent 转录任务 · 正在转写 1/3");

    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", makeTempDir("shots"));
    QDir().mkpath(shots);
    EXPECT_TRUE(view.grabWindow().save(shots + "/agent-connection-page.png"));

    w.language = QStringLiteral("en");
    settings.interface->setAppLanguage(QStringLiteral("en"));
    drainEvents();
    EXPECT_EQ(textOf("serviceStatus"), "Ready");
    EXPECT_TRUE(view.grabWindow().save(shots + "/agent-connection-page-en.png"));
    settings.interface->setAppLanguage(QStringLiteral("zh"));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}
