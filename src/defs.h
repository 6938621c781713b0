// Constants shared by every module of the service: flag bits, error codes, site states.
#pragma once

#include <cstdint>

// Service flag word (loop.flags).
enum : uint32_t {
    LOOP_FLAG_DUMMY = 0x001,
    LOOP_FLAG_QUIT_ON_CLIENT_EXIT = 0x002,
    LOOP_FLAG_PROGRESS_EVENTS = 0x004,
    LOOP_FLAG_MULTI_USER = 0x008,
    LOOP_FLAG_TEST_MODE = 0x010,
    LOOP_FLAG_SYSLOG = 0x020,
    LOOP_FLAG_STDOUT = 0x040,
    LOOP_FLAG_SSL_DEBUG = 0x080,
    LOOP_FLAG_CONNECTOR = 0x200,
    LOOP_FLAG_BACKGROUND = 0x400,
    LOOP_FLAG_EXPRESS_CONNECTOR = 0x800,
};

// One code space for control-channel error replies and for a site's close code.
enum : int {
    ERROR_CODE_REQUEST = 1,
    ERROR_CODE_NO_SUCH_TUNNEL = 2,
    ERROR_CODE_INVALID_REQUEST = 3,
    ERROR_CODE_NO_SUCH_METHOD = 4,
    ERROR_CODE_CERT_EXPIRED = 5,
    ERROR_CODE_CERT_REVOKED = 6,
    ERROR_CODE_CLIENT_CERT = 7,
    ERROR_CODE_SERVER_CERT = 8,
    ERROR_CODE_IP_CHANGE = 9,
    ERROR_CODE_SUSPEND = 10,
    ERROR_CODE_INTEGRITY = 11,
    ERROR_CODE_TIMEOUT = 12,
    ERROR_CODE_GENERAL = 13,
};

// Site status values.
enum : uint8_t {
    SITE_STATUS_IDLE = 0,
    SITE_STATUS_DOWN = 1,
    SITE_STATUS_CONNECTING = 2,
    SITE_STATUS_UP = 4,
};

// Log levels.
enum : int {
    LOG_LEVEL_ERROR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_DEBUG = 3,
    LOG_LEVEL_DEBUG1 = 4,
    LOG_LEVEL_TRACE = 5,
    LOG_LEVEL_DUMP = 6,
};

inline constexpr const char* DEFAULT_SOCKET_PATH = "/var/run/.corvale.driver.socket";
