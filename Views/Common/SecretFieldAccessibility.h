#pragma once

class QObject;

namespace brintovale {

// What assistive tools read of a secret text field: its name, its place and its
// masked text, never the secret itself (as desktop toolkits' password fields do).
// Qt Quick hands a password field's clear text to any accessibility client; a field
// marked `property bool secret: true` in QML gets this interface instead, named by
// its `property string secretName`.
// Installed with every engine a window is given (after Qt Quick's own).
namespace SecretFieldAccessibility {
void install();
// Called by the field once its properties are set: the interface Qt Quick made for
// it while it was being built goes, and the next one asked for is this one.
void adopt(QObject *field);
}

} // namespace brintovale
