#pragma once
#include <QString>
#include <vector>

namespace brintovale {

// A cluster of the cloud one-sentence recognition service.
struct DoubaoSentenceRecognitionClusterOption {
    QString id;
    QString title;
    QString detail;

    bool operator==(const DoubaoSentenceRecognitionClusterOption &) const = default;

    static const std::vector<DoubaoSentenceRecognitionClusterOption> &all()
    {
        static const std::vector<DoubaoSentenceRecognitionClusterOption> options{
            {QStringLiteral("volcengine_input_common"), QStringLiteral("通用-中文"),
             QStringLiteral("一句话识别通用中文集群")},
            {QStringLiteral("volcengine_streaming_common"), QStringLiteral("通用-流式"),
             QStringLiteral("控制台已开通时可用于通用流式集群")},
        };
        return options;
    }
};

} // namespace brintovale
