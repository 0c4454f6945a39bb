/*
 * Turns a model and a snapshot of the machine into a list of issues for the user, some of them
 * blocking. probe gathers the CPU, memory and disk facts; report then joins the runtime issues and
 * the download issues without touching the machine again. A fact that could not be read stays
 * unset, and its check is skipped rather than failed. Both size checks derive from the estimate
 * parsed out of the model's size label.
 */
#include "Services/ModelStore/ModelDependencyChecker.h"
#include "Models/L10n.h"
#include "Platform/Core/JsonInteger.h"
#include "Platform/Core/ByteCountFormatter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <sys/statvfs.h>

namespace brintovale {

QString ModelDependencyIssue::id() const
{
    const char *k = kind == ModelDependencyIssueKind::info ? "info"
        : kind == ModelDependencyIssueKind::userAction     ? "userAction"
                                                           : "appPackaging";
    // Joins the fields into one key, such as "info|title|message|false". Title and message are
    // display text, so the key changes with the interface language and with any number in the
    // message.
    return QString::fromLatin1(k) + QLatin1Char('|') + title + QLatin1Char('|') + message + QLatin1Char('|')
        + (isBlocking ? QStringLiteral("true") : QStringLiteral("false"));
}

std::vector<ModelDependencyIssue> ModelDependencyReport::blockingIssues() const
{
    std::vector<ModelDependencyIssue> out;
    for (const auto &i : issues)
        if (i.isBlocking)
            out.push_back(i);
    return out;
}

ModelDependencyChecker::Machine ModelDependencyChecker::probe(const QString &modelsFolder)
{
    Machine m;
#if defined(__x86_64__)
    // On other architectures this block is left out and hasRequiredCpuFeatures keeps its default
    // of true, so the processor check passes there.
    __builtin_cpu_init();
    m.hasRequiredCpuFeatures = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : meminfo.readAll().split('\n')) {
            if (line.startsWith("MemTotal:")) {
                bool ok = false;
                // Drops the nine characters of "MemTotal:" and takes the first word of the rest.
                // "MemTotal: 16384000 kB" gives 16384000, and times 1024 that is 16777216000
                // bytes.
                const qint64 kb = line.mid(9).trimmed().split(' ').value(0).toLongLong(&ok);
                if (ok)
                    m.totalMemoryBytes = kb * 1024;
            }
        }
    }
    // Before the first download the models folder may not exist, so its parent stands for it. If
    // neither exists, availableDiskBytes stays unset.
    const QString probePath = QFileInfo::exists(modelsFolder) ? modelsFolder : QFileInfo(modelsFolder).path();
    struct statvfs vfs;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000000 blocks
    // of 4096 bytes are 4096000000 bytes.
    if (QFileInfo::exists(probePath) && ::statvfs(QFile::encodeName(probePath).constData(), &vfs) == 0)
        m.availableDiskBytes = qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
    return m;
}

ModelDependencyReport ModelDependencyChecker::report(TranscriptionModel model, bool isDownloaded,
                                                     const QString &modelsFolder, const Machine &machine)
{
    ModelDependencyReport r{model, packagedRuntimeIssues(model, machine)};
    // Runtime issues come first in the list, followed by those about the download.
    for (auto &i : downloadPreparationIssues(model, isDownloaded, modelsFolder, machine))
        r.issues.push_back(i);
    return r;
}

std::vector<ModelDependencyIssue> ModelDependencyChecker::packagedRuntimeIssues(TranscriptionModel model,
                                                                                const Machine &machine)
{
    std::vector<ModelDependencyIssue> out{{ModelDependencyIssueKind::info, L10n::translated(QStringLiteral("运行时已随应用打包")),
                                           L10n::translated(QStringLiteral("继续后只会下载模型内容，不会要求安装 Python、Rust 或 MLX。")), false}};
    // Other models get just the informational entry, never a blocking one from here.
    if (!isQwen3ASR(model))
        return out;
    if (!machine.hasRequiredCpuFeatures)
        out.push_back({ModelDependencyIssueKind::userAction, L10n::translated(QStringLiteral("处理器不受支持")),
                       L10n::translated(QStringLiteral("本地识别需要支持 AVX2 与 FMA 指令的处理器。请换用云端模型。")), true});
    const auto estimate = estimatedModelBytes(model);
    // Asks for total memory of twice the download size: a "1.2 GB" label needs 2400000000 bytes.
    // Exactly that amount passes.
    if (estimate && machine.totalMemoryBytes && *machine.totalMemoryBytes < *estimate * 2)
        out.push_back({ModelDependencyIssueKind::userAction, L10n::translated(QStringLiteral("内存不足")),
                       L10n::render(QStringLiteral("本机内存 {0}，加载该模型建议至少 {1}。"),
                                    {byteCountText(*machine.totalMemoryBytes), byteCountText(*estimate * 2)}),
                       true});
    return out;
}

std::vector<ModelDependencyIssue> ModelDependencyChecker::downloadPreparationIssues(TranscriptionModel model,
                                                                                    bool isDownloaded,
                                                                                    const QString &modelsFolder,
                                                                                    const Machine &machine)
{
    if (!isQwen3ASR(model))
        return {};
    // A downloaded model returns here, so low disk space cannot block one that is already in
    // place.
    if (isDownloaded)
        return {{ModelDependencyIssueKind::info, L10n::translated(QStringLiteral("模型内容已就绪")),
                 L10n::render(QStringLiteral("{0} 的本地模型内容已准备好。"), {displayName(model)}), false}};
    std::vector<ModelDependencyIssue> out{{ModelDependencyIssueKind::info, L10n::translated(QStringLiteral("首次会静默下载模型")),
                                           L10n::render(QStringLiteral("模型内容会自动下载到 {0}。"), {modelsFolder}), false}};
    const auto estimate = estimatedModelBytes(model);
    if (!estimate)
        return out;
    out.push_back({ModelDependencyIssueKind::info, L10n::translated(QStringLiteral("预计下载体积")), byteCountText(*estimate), false});
    if (!machine.availableDiskBytes)
        return out;
    // Leaves a fifth of headroom over the download: 500000000 bytes need 600000000 free. The max
    // keeps the demand from falling below the estimate itself.
    const qint64 required = std::max(*estimate, qint64(double(*estimate) * 1.2));
    if (*machine.availableDiskBytes < required)
        out.push_back({ModelDependencyIssueKind::userAction, L10n::translated(QStringLiteral("磁盘空间不足")),
                       L10n::render(QStringLiteral("当前可用 {0}，建议至少预留 {1}。"),
                                    {byteCountText(*machine.availableDiskBytes), byteCountText(required)}),
                       true});
    return out;
}

std::optional<qint64> ModelDependencyChecker::estimatedModelBytes(TranscriptionModel model)
{
    // Upper-casing lets "680 mb" match the unit tests below. Units are decimal: "1.2 GB" leaves
    // "1.2" once the unit is removed, and times 1e9 that is 1200000000.
    const QString label = sizeLabel(model).trimmed().toUpper();
    double scale = 0;
    if (label.endsWith(QStringLiteral("GB")))
        scale = 1e9;
    else if (label.endsWith(QStringLiteral("MB")))
        scale = 1e6;
    else
        return std::nullopt;
    QString number = label;
    number.remove(QStringLiteral("GB")).remove(QStringLiteral("MB"));
    bool ok = false;
    const double value = number.trimmed().toDouble(&ok);
    // A label with extra characters, such as "~680 MB", does not parse and counts as unknown;
    // callers then skip the size checks.
    if (!ok)
        return std::nullopt;
    return roundedInteger(value * scale, 0);
}

// Clamped before the cast, since -1 as a quint64 would read as 18446744073709551615 bytes.
QString ModelDependencyChecker::byteCountText(qint64 bytes) { return ByteCountFormatter::string(quint64(std::max<qint64>(bytes, 0))); }

} // namespace brintovale
