// The command loop of the probes: one command a line on standard input, whose first word picks
// its handler from the probe's table; the handler reads the rest of the line and prints what it
// answers. "exit" ends the loop in every probe, before anything else is done; a handler may end
// it too, after its own answer.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace kova_probe {

// Prints one whole line at once, from any thread.
inline void say(const std::string& in_line) {
    static std::mutex s_lock;
    std::lock_guard<std::mutex> hold(s_lock);
    std::printf("%s\n", in_line.c_str());
    std::fflush(stdout);
}

// The first line of a probe that tests signal or kill: "pid <its process id>".
inline void say_pid() { say("pid " + std::to_string(getpid())); }

// One command line as its handler reads it: the words after the command's name, and in a probe
// whose commands name an object (the application probes), that name first.
class probe_line : public std::istringstream {
public:
    probe_line(const std::string& in_text, bool in_named) : std::istringstream(in_text) {
        *this >> m_command;
        if (in_named) *this >> m_name;
    }
    const std::string& command() const { return m_command; }
    const std::string& name() const { return m_name; }
    // The next word, "" when there is none.
    std::string word() {
        std::string w;
        *this >> w;
        return w;
    }
    // This command ends the probe: it reads no more.
    void end_probe() { m_last = true; }
    bool is_last() const { return m_last; }

private:
    std::string m_command;
    std::string m_name;
    bool m_last = false;
};

class probe_commands {
public:
    typedef std::function<void(probe_line&)> handler_t;
    // False: the line is not one of the probe's commands after all (no object of its name),
    // and is answered as an unknown one.
    typedef std::function<bool(probe_line&)> checked_t;

    // in_named: the word after each command's name names its object.
    explicit probe_commands(bool in_named = false) : m_named(in_named) {}

    void add(const std::string& in_name, const handler_t& in_handler) {
        m_table[in_name] = [in_handler](probe_line& in_line) {
            in_handler(in_line);
            return true;
        };
    }
    void add_checked(const std::string& in_name, const checked_t& in_handler) { m_table[in_name] = in_handler; }
    // Member functions of in_owner as the handlers of the commands named beside them.
    template <typename owner_t>
    void add_members(owner_t* in_owner,
                     std::initializer_list<std::pair<const char*, void (owner_t::*)(probe_line&)>> in_members) {
        for (const auto& m : in_members) {
            const auto handler = m.second;
            add(m.first, [in_owner, handler](probe_line& in_line) { (in_owner->*handler)(in_line); });
        }
    }
    // What an unknown command prints; by default nothing.
    void set_unknown(const handler_t& in_unknown) { m_unknown = in_unknown; }
    // What follows every command but "exit", known or not.
    void set_after_each(const std::function<void()>& in_after) { m_after = in_after; }

    // Carries out one line; false when the probe reads no more.
    bool run_line(const std::string& in_text) const {
        probe_line line(in_text, m_named);
        if (line.command() == "exit") return false;
        const auto found = m_table.find(line.command());
        if ((found == m_table.end() || !found->second(line)) && m_unknown) m_unknown(line);
        if (m_after) m_after();
        return !line.is_last();
    }

private:
    bool m_named;
    std::map<std::string, checked_t> m_table;
    handler_t m_unknown;
    std::function<void()> m_after;
};

// The probe's commands from standard input, until it ends or a command ends the probe.
inline void probe_main(const probe_commands& in_commands) {
    for (std::string line; std::getline(std::cin, line) && in_commands.run_line(line);) {
    }
}

}  // namespace kova_probe
