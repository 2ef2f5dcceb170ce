// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <spdlog/formatter.h>

namespace quellmar::platform::logging {

// Lays out a record as "[{UTC time, whole seconds}Z {LEVEL padded to 5} {target}] {message}"
// on one line, with later lines of the message indented by four spaces. The record's logger
// name carries its target. When styled, the level word alone is coloured.
class LogRecordFormatter final : public spdlog::formatter {
public:
    explicit LogRecordFormatter(bool styled) : styled_(styled) {}

    void format(const spdlog::details::log_msg& record, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    bool styled_;
};

} // namespace quellmar::platform::logging
