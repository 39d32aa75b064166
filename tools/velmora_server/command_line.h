// The server's command line: where to listen, where the accounts' files live, which accounts exist.
#pragma once

#include <string>
#include <vector>

#include "tools/velmora_server/sync_server.h"

namespace velmora_server {

class CCommandLine {
public:
    enum class Action { Run, Help, Version, Error };

    static CCommandLine Parse(const std::vector<std::string>& arguments);
    static std::string Usage();

    Action GetAction() const { return m_action; }
    const ServerConfig& Config() const { return m_config; }
    // Why the command line was refused.
    const std::string& Error() const { return m_strError; }

private:
    bool ParseListen(const std::string& value);
    bool ParseAccount(const std::string& value);
    bool Fail(std::string message);

    Action m_action = Action::Run;
    ServerConfig m_config;
    std::string m_strError;
};

} // namespace velmora_server
