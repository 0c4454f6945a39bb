/*
 * Turns a captured exception into text for the user by rethrowing it and letting the catch clauses
 * choose by type. The first matching clause wins, so std::bad_alloc must stay above std::exception
 * or its memory advice would never be shown.
 */
#include "Services/Recognition/RecognitionErrorText.h"
#include "Models/L10n.h"
#include "Errors/TranscriptionError.h"
#include "Platform/AudioFile/AudioFileError.h"
#include "Platform/Core/CancellationToken.h"
#include "Platform/SpeechModels/SpeechModelError.h"
#include "Errors/EngineSupersededError.h"
#include <new>

namespace brintovale {

// The pointer must hold an exception, since rethrowing a null one is undefined behaviour.
QString recognitionErrorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionError &e) {
        return e.localizedDescription();
    } catch (const SpeechModelError &e) {
        return L10n::render(e.text().key, e.text().arguments);
    } catch (const AudioFileError &e) {
        return L10n::render(e.text().key, e.text().arguments);
    } catch (const EngineSupersededError &e) {
        return e.localizedDescription();
    } catch (const std::bad_alloc &) {
        return L10n::translated(QStringLiteral("内存不足，无法加载或运行模型。请关闭其他程序后重试。"));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        // Reached by thrown values that do not derive from std::exception and so offer no text.
        return QStringLiteral("Unknown error");
    }
}

} // namespace brintovale
