#pragma once
class QWidget;

namespace brintovale {

// The dictionary page as a widget for the main window: the page's QML over a
// page model of the shared store.
class VocabularyView {
public:
    static QWidget *create(QWidget *parent = nullptr);
};

} // namespace brintovale
