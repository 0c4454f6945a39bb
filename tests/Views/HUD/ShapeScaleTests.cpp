#include "Views/Floating/X11SurfaceTraits.h"

#include <gtest/gtest.h>

using namespace brintovale;

// A floating panel's drawn shape on a scaled screen (125 %, 150 %): the rows of its
// rounded corners become device pixels edge to edge, so no line of the desktop
// beneath shows through the panel, and the shape grows past its scaled box nowhere.
TEST(FloatingShape, scaledRowsMeetWithoutGaps)
{
    // A 100 × 36 panel whose lower corners round off row by row, as the HUD's island does.
    QRegion shape;
    for (int y = 0; y < 36; ++y) {
        const int inset = y < 22 ? 0 : (y - 21);
        shape += QRect(inset, y, 100 - 2 * inset, 1);
    }
    for (const qreal scale : {1.0, 1.25, 1.5, 1.75}) {
        SCOPED_TRACE(scale);
        QRegion device;
        for (const QRect &r : X11SurfaceTraits::devicePixelRects(shape, scale))
            device += r;
        const int height = qRound(36 * scale), middle = qRound(50 * scale);
        EXPECT_EQ(device.boundingRect(), QRect(0, 0, qRound(100 * scale), height));
        for (int y = 0; y < height; ++y)
            EXPECT_TRUE(device.contains(QPoint(middle, y))) << "device row " << y << " is left out";
    }
}
