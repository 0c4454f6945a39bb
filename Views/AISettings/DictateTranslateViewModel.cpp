#include "Views/AISettings/DictateTranslateViewModel.h"

#include "Models/PostProcessingPreferences.h"
#include "Views/AISettings/ModeSkillViewModel.h"

namespace brintovale {

DictateTranslateViewModel::DictateTranslateViewModel(Ports ports, ModeSkillViewModel *dictate, ModeSkillViewModel *translate,
                                                     QObject *parent)
    : QObject(parent), m_ports(std::move(ports)), m_dictate(dictate), m_translate(translate)
{
    m_dictate->setParent(this);
    m_translate->setParent(this);
    if (PostProcessingPreferences *p = m_ports.postProcessing) {
        connect(p, &PostProcessingPreferences::codeSwitchingModeChanged, this, &DictateTranslateViewModel::rewriteChanged);
        connect(p, &PostProcessingPreferences::structureLevelChanged, this, &DictateTranslateViewModel::rewriteChanged);
    }
}

QObject *DictateTranslateViewModel::dictatePrompts() const { return m_dictate; }
QObject *DictateTranslateViewModel::translatePrompts() const { return m_translate; }

QVariantMap DictateTranslateViewModel::rewrite() const
{
    const bool english = m_ports.english && m_ports.english();
    PostProcessingPreferences *p = m_ports.postProcessing;
    const QString level = p ? p->structureLevelRaw() : QStringLiteral("high");
    return {{QStringLiteral("preserve"), p ? p->codeSwitchingMode() == CodeSwitchingMode::preserve : true},
            {QStringLiteral("level"), level},
            {QStringLiteral("codeBefore"), SmartRewriteExamples::codeSwitchingBefore(english)},
            {QStringLiteral("codeAfter"), SmartRewriteExamples::codeSwitchingAfter(english)},
            {QStringLiteral("structureBefore"), SmartRewriteExamples::structureBefore(english)},
            {QStringLiteral("structureAfter"), SmartRewriteExamples::structureAfter(level, english)}};
}

void DictateTranslateViewModel::open(const QString &route)
{
    if (route != QLatin1String("rewrite") && route != QLatin1String("translation"))
        return;
    m_routes.append(route);
    Q_EMIT routeChanged();
    if (m_ports.pushed)
        m_ports.pushed();
}

void DictateTranslateViewModel::truncateRoutes(int depth)
{
    if (depth >= m_routes.size())
        return;
    m_routes = m_routes.mid(0, qMax(0, depth));
    Q_EMIT routeChanged();
}

void DictateTranslateViewModel::setPreserveCodeSwitching(bool on)
{
    if (m_ports.postProcessing)
        m_ports.postProcessing->setCodeSwitchingMode(on ? CodeSwitchingMode::preserve : CodeSwitchingMode::naturalize);
}

void DictateTranslateViewModel::setStructureLevel(const QString &level)
{
    if (const auto v = structureLevelFromRawValue(level); v && m_ports.postProcessing)
        m_ports.postProcessing->setStructureLevel(*v);
}

} // namespace brintovale
