#include "vt/vt.h"

#include <gtest/gtest.h>

namespace {

TEST(VtBuild, Compiles)
{
    CEmulBase session;
    session.m_nSessionKind = EMUL_KIND_SERIAL;
    ASSERT_EQ(CVt::Create(&session), 0);
}

} // namespace
