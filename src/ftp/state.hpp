#pragma once
// The FTP connection registry (shared state `Ftps`).
#include "ftp/conn.hpp"
