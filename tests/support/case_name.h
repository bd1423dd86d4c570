// SPDX-License-Identifier: MIT
// case_name.h - names a parameterised test after its case's `name` field.
#ifndef MSGBUFFER_TESTS_CASE_NAME_H
#define MSGBUFFER_TESTS_CASE_NAME_H

#include <gtest/gtest.h>

#include <string>

struct case_name {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &param_info) const
    {
        return param_info.param.name;
    }
};

#endif
