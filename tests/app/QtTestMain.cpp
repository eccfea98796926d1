// gtest's main for tests that need a QApplication: widgets on Qt's offscreen
// platform, so no display is needed. The environment is put back on exit.

#include <gtest/gtest.h>

#include <QApplication>

#include "support/ScopedEnv.h"

int main(int argc, char** argv) {
    telvoria::test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
