import QtQuick

// Hosts the page inside a widget window; the view model comes from the context.
FileTranscriptionPage {
    model: pageModel
}
