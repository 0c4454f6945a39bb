// The only test source that knows where the trees are: it compiles on its own, so the
// absolute paths change no other compile from one clone to another.
#include "tests/Support/TestSupport.h"

namespace brintovale::test {

QString sourceDir() { return QStringLiteral(BRINTOVALE_TEST_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(BRINTOVALE_TEST_BINARY_DIR); }

} // namespace brintovale::test
