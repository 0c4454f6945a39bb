import QtQuick

// The page bound to the model the host widget provides.
VocabularyPage {
    pageModel: vocabularyPageModel
}
