#include "Views/Diagnostics/DiagnosticViewModel.h"

#include "Models/L10n.h"
#include "Services/ModelHealth/DiagnosticService.h"
#include "Views/Diagnostics/ModelHealthReport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

namespace brintovale {

DiagnosticViewModel::DiagnosticViewModel(DiagnosticService &service, QObject *parent)
    : QAbstractListModel(parent), m_service(service), m_rows(int(service.results().size()))
{
    connect(&service, &DiagnosticService::resultsChanged, this, &DiagnosticViewModel::refresh);
    connect(&service, &DiagnosticService::isRunningChanged, this, &DiagnosticViewModel::isRunningChanged);
}

void DiagnosticViewModel::refresh()
{
    const int rows = int(m_service.results().size());
    if (rows != m_rows) {
        beginResetModel();
        m_rows = rows;
        endResetModel();
        Q_EMIT countChanged();
        return;
    }
    if (rows > 0)
        Q_EMIT dataChanged(index(0), index(rows - 1));
}

int DiagnosticViewModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : m_rows; }

bool DiagnosticViewModel::isRunning() const { return m_service.isRunning(); }

QVariant DiagnosticViewModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_service.results().size())
        return {};
    const DiagnosticResult &r = m_service.results()[index.row()];
    const QString language = L10n::language();
    switch (role) {
    case displayNameRole: return displayName(r.model);
    case statusRole: return statusWord(r.status);
    case timingRole: return ModelHealthReport::timingLine(r, language);
    case rtfRole: return ModelHealthReport::realTimeFactor(r);
    case fixtureRole:
        return r.fixtureDescription ? L10n::render(QStringLiteral("样本: {0}"), {L10n::translated(*r.fixtureDescription, language)}, language)
                                    : QString();
    case outputRole:
        return r.outputText ? L10n::render(QStringLiteral("输出: \"{0}\""), {*r.outputText}, language) : QString();
    case hasOutputRole: return r.outputText.has_value();
    case errorRole:
        return r.errorMessage ? L10n::render(QStringLiteral("错误: {0}"), {*r.errorMessage}, language) : QString();
    case hasErrorRole: return r.errorMessage.has_value();
    default: return {};
    }
}

QHash<int, QByteArray> DiagnosticViewModel::roleNames() const
{
    return {{displayNameRole, "displayName"}, {statusRole, "status"},   {timingRole, "timing"},
            {rtfRole, "rtf"},                 {fixtureRole, "fixture"}, {outputRole, "output"},
            {hasOutputRole, "hasOutput"},     {errorRole, "error"},     {hasErrorRole, "hasError"}};
}

void DiagnosticViewModel::run()
{
    // Not tied to the window: closing it does not stop the run.
    m_service.runDiagnostics(std::nullopt);
}

QString DiagnosticViewModel::reportText() const { return ModelHealthReport::text(m_service.results(), L10n::language()); }

void DiagnosticViewModel::copyResultsToClipboard()
{
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(reportText());
    }
    ++m_copiedCount;
    if (m_copiedCount == 1)
        Q_EMIT showCopiedToastChanged();
    // Each copy schedules its own reset; the first one to fire clears the toast.
    QTimer::singleShot(2000, this, [this] {
        if (m_copiedCount == 0)
            return;
        m_copiedCount = 0;
        Q_EMIT showCopiedToastChanged();
    });
}

} // namespace brintovale
