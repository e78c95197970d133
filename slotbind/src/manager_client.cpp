#include "manager_client.h"

#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "slot_options.h"

namespace {

constexpr const char* manager_service = "org.freedesktop.systemd1";
constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";
constexpr const char* job_mode = "replace";
constexpr const char* job_done = "done";
constexpr const char* unknown_result = "(unknown)";
constexpr const char* no_such_unit = "org.freedesktop.systemd1.NoSuchUnit";
constexpr const char* no_such_job = "org.freedesktop.systemd1.NoSuchJob";
constexpr uint64_t job_timeout_usec = 30000000;
constexpr uint64_t longest_sleep_usec = 1000000;

// Ctrl-C, a hang-up and a plain kill. Killed by one of them while its start
// job waits, a run would leave the job queued, and the slot mounted after a
// run that never said so; so during the wait they end it as the time-out
// does. What the run was started to ignore or block stays so (nohup's
// SIGHUP, a background job's SIGINT).
constexpr int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t interrupting_count = sizeof interrupting_signals / sizeof interrupting_signals[0];
volatile sig_atomic_t g_interruption = 0;
// The signals caught while a start job's wait is being watched. They are
// blocked but for the wait's sleep: a call to the manager that a signal cut
// short would fail with EINTR and leave its request's outcome unknown.
sigset_t g_watched;

void note_interruption(int sig) {
    g_interruption = sig;
}

// Lets a watched signal that came while blocked reach note_interruption.
void collect_interruptions() {
    sigprocmask(SIG_UNBLOCK, &g_watched, nullptr);
    sigprocmask(SIG_BLOCK, &g_watched, nullptr);
}

struct message_unref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct slot_unref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct text_free {
    void operator()(char* p) const { std::free(p); }
};
using message_ptr = std::unique_ptr<sd_bus_message, message_unref>;
using slot_ptr = std::unique_ptr<sd_bus_slot, slot_unref>;
using owned_text = std::unique_ptr<char, text_free>;

// One error record per call, empty before it and freed on every way out.
struct error_record {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    error_record() = default;
    error_record(const error_record&) = delete;
    error_record& operator=(const error_record&) = delete;
    ~error_record() { sd_bus_error_free(&error); }
};

// Catches the interrupting signals from just before the start request until
// the start operation returns, and then gives the caller's dispositions and
// mask back. A signal caught after the job's end had been seen was not
// acted on: it is raised again, and the run ends by it as it would have a
// moment later, with its mount made.
struct interruption_watch {
    struct sigaction old[interrupting_count] = {};
    bool caught[interrupting_count] = {};
    sigset_t old_mask;
    bool acted_on = false;
    interruption_watch() {
        g_interruption = 0;
        sigemptyset(&g_watched);
        sigprocmask(SIG_BLOCK, nullptr, &old_mask);
        for (size_t i = 0; i < interrupting_count; ++i) {
            int sig = interrupting_signals[i];
            if (sigismember(&old_mask, sig) == 1 || sigaction(sig, nullptr, &old[i]) != 0 ||
                old[i].sa_handler == SIG_IGN)
                continue;
            struct sigaction sa = {};
            sa.sa_handler = note_interruption;
            sigemptyset(&sa.sa_mask);
            caught[i] = sigaction(sig, &sa, nullptr) == 0;
            if (caught[i])
                sigaddset(&g_watched, sig);
        }
        sigprocmask(SIG_BLOCK, &g_watched, nullptr);
    }
    // The run has done what a signal asks for: the start is undone.
    void acted() { acted_on = true; }
    interruption_watch(const interruption_watch&) = delete;
    interruption_watch& operator=(const interruption_watch&) = delete;
    ~interruption_watch() {
        collect_interruptions();
        int left = acted_on ? 0 : g_interruption;
        for (size_t i = 0; i < interrupting_count; ++i)
            if (caught[i])
                sigaction(interrupting_signals[i], &old[i], nullptr);
        if (left != 0)
            (void)raise(left);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    }
};

// Shared between a job wait and its signal callback.
struct job_wait_t {
    const char* job_path;  // points into the method reply, which outlives the wait
    int done;
    owned_text result;  // copied out of the signal, which dies after the callback
};

// How far a start or stop request got, and what it left to report. A job
// that outlived the wait, when the caller asked for that, was cancelled, or
// the cancel failed; or it had ended by then without its signal being seen.
enum class job_stage {
    call_failed,
    parse_failed,
    wait_failed,
    cancelled,
    cancel_failed,
    ended_unseen,
    finished
};

struct job_outcome {
    job_stage stage = job_stage::call_failed;
    int r = 0;
    error_record call_error;
    error_record cancel_error;
    owned_text result;
    int signal = 0;  // the interrupting signal that ended the wait
};

// A failed call is reported with the manager's own words where it sent any;
// an error reply without a body leaves only the errno sd-bus mapped it to.
const char* error_text(const sd_bus_error& error, int r) {
    return error.message != nullptr ? error.message : std::strerror(-r);
}

const char* result_text(const owned_text& result) {
    return result != nullptr ? result.get() : unknown_result;
}

bool job_succeeded(const job_outcome& job) {
    return job.result != nullptr && std::strcmp(job.result.get(), job_done) == 0;
}

uint64_t now_usec() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Reads the "(sss)" change records that EnableUnitFiles and DisableUnitFiles
// answer with. Only an array that cannot be entered is a failure: a record
// that cannot be read is passed over, and the listing simply ends.
int list_changes(sd_bus_message* reply) {
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(sss)");
    if (r < 0)
        return r;
    while (sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "sss") > 0) {
        const char* type = nullptr;
        const char* file = nullptr;
        const char* dest = nullptr;
        if (sd_bus_message_read(reply, "sss", &type, &file, &dest) >= 0 && g_verbose)
            std::fprintf(stderr, "%s: %s -> %s\n", type, file, dest);
        sd_bus_message_exit_container(reply);
    }
    sd_bus_message_exit_container(reply);
    return 0;
}

int job_removed_handler(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto* wait = static_cast<job_wait_t*>(userdata);
    uint32_t id = 0;
    const char* path = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    int r = sd_bus_message_read(m, "uoss", &id, &path, &unit, &result);
    if (r < 0)
        return r;
    // The match is installed before the job is requested, so a signal can be
    // queued before the job path is known; it is only dispatched afterwards.
    if (wait->job_path != nullptr && std::strcmp(path, wait->job_path) == 0) {
        wait->result.reset(strdup(result));
        wait->done = 1;
    }
    return 0;
}

// The 30 s are the job's: they start once the manager has answered with the
// job, so that a slow answer does not eat into them. Watching for the
// interrupting signals, a caught one ends the wait with -EINTR, at once or
// within the second that a sleep lasts at most.
int wait_for_job(sd_bus* bus, job_wait_t* wait, owned_text* out_result, bool interruptible) {
    uint64_t deadline = now_usec() + job_timeout_usec;
    while (!wait->done) {
        if (interruptible) {
            collect_interruptions();
            if (g_interruption != 0)
                return -EINTR;
        }
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return r;
        if (r > 0)
            continue;
        if (now_usec() >= deadline)
            return -ETIMEDOUT;
        if (interruptible)
            sigprocmask(SIG_UNBLOCK, &g_watched, nullptr);
        r = sd_bus_wait(bus, longest_sleep_usec);
        if (interruptible)
            sigprocmask(SIG_BLOCK, &g_watched, nullptr);
        if (r < 0 && r != -EINTR)
            return r;
    }
    *out_result = std::move(wait->result);
    return 0;
}

// A job that outlives the wait stays queued, and a mount may appear long
// after the run has said that it failed: the manager is asked to cancel it
// by its id, the last component of its path. A job that has ended meanwhile
// is no longer there to cancel. Its JobRemoved, if one came, came before the
// answer to the cancel and waits in the connection's queue: it is read now.
void cancel_job(sd_bus* bus, job_wait_t* wait, job_outcome* job) {
    const char* digits = std::strrchr(wait->job_path, '/');
    char* end = nullptr;
    errno = 0;
    unsigned long value = digits != nullptr ? std::strtoul(digits + 1, &end, 10) : 0;
    if (digits == nullptr || end == digits + 1 || *end != '\0' || errno != 0 ||
        value > UINT32_MAX) {
        job->r = -EINVAL;
        job->stage = job_stage::cancel_failed;
        return;
    }
    auto id = static_cast<uint32_t>(value);
    job->r = sd_bus_call_method(bus, manager_service, manager_path, manager_interface,
                                "CancelJob", &job->cancel_error.error, nullptr, "u", id);
    if (job->r >= 0) {
        job->stage = job_stage::cancelled;
        return;
    }
    if (!sd_bus_error_has_name(&job->cancel_error.error, no_such_job)) {
        job->stage = job_stage::cancel_failed;
        return;
    }
    while (!wait->done && sd_bus_process(bus, nullptr) > 0) {
    }
    if (wait->done) {
        job->result = std::move(wait->result);
        job->stage = job_stage::finished;
    } else {
        job->stage = job_stage::ended_unseen;
    }
}

// Requests a start or stop job and waits for its end. The JobRemoved match
// goes in before the request: a job that ends at once would otherwise be
// announced before anyone listened, and the wait would run into its time-out.
void run_job(sd_bus* bus, const char* member, const char* unit_name, bool cancel_on_time_out,
             job_outcome* job) {
    job_wait_t wait = {nullptr, 0, nullptr};
    sd_bus_slot* raw_slot = nullptr;
    job->r = sd_bus_match_signal(bus, &raw_slot, manager_service, manager_path,
                                 manager_interface, "JobRemoved", job_removed_handler, &wait);
    if (job->r < 0) {
        job->stage = job_stage::wait_failed;
        return;
    }
    slot_ptr match(raw_slot);

    sd_bus_message* raw_reply = nullptr;
    job->r = sd_bus_call_method(bus, manager_service, manager_path, manager_interface, member,
                                &job->call_error.error, &raw_reply, "ss", unit_name, job_mode);
    message_ptr reply(raw_reply);
    if (job->r < 0) {
        job->stage = job_stage::call_failed;
        return;
    }
    job->r = sd_bus_message_read(reply.get(), "o", &wait.job_path);
    if (job->r < 0) {
        job->stage = job_stage::parse_failed;
        return;
    }
    job->r = wait_for_job(bus, &wait, &job->result, cancel_on_time_out);
    if (job->r == -EINTR && cancel_on_time_out && g_interruption != 0) {
        job->signal = g_interruption;
        cancel_job(bus, &wait, job);
        return;
    }
    if (job->r == -ETIMEDOUT && cancel_on_time_out) {
        cancel_job(bus, &wait, job);
        return;
    }
    job->stage = job->r < 0 ? job_stage::wait_failed : job_stage::finished;
}

// Says how a stop request went, and returns 0 when the unit is stopped. A
// unit the manager has not loaded has nothing to stop.
int report_stop(const job_outcome& job, const char* unit_name) {
    switch (job.stage) {
    case job_stage::call_failed:
        if (sd_bus_error_has_name(&job.call_error.error, no_such_unit)) {
            if (g_verbose)
                std::fprintf(stderr, "unit %s not loaded, nothing to stop\n", unit_name);
            return 0;
        }
        std::fprintf(stderr, "StopUnit failed: %s\n", error_text(job.call_error.error, job.r));
        return job.r;
    case job_stage::parse_failed:
        std::fprintf(stderr, "failed to parse StopUnit reply: %s\n", std::strerror(-job.r));
        return job.r;
    case job_stage::wait_failed:
    case job_stage::cancelled:
    case job_stage::cancel_failed:
    case job_stage::ended_unseen:
        std::fprintf(stderr, "waiting for stop job failed: %s\n", std::strerror(-job.r));
        return job.r;
    case job_stage::finished:
        break;
    }
    if (!job_succeeded(job)) {
        std::fprintf(stderr, "unit %s stop job result=%s\n", unit_name, result_text(job.result));
        return -EIO;
    }
    return 0;
}

// A cancel ends the start job, not what it has begun: a mount command that
// is already running goes on, and the unit mounts the slot once it is done.
// Stopping the unit ends that too, and the slot is left empty. The unit stays
// enabled, so the next boot mounts the slot.
int stop_after_cancel(sd_bus* bus, const char* unit_name) {
    job_outcome stop;
    run_job(bus, "StopUnit", unit_name, false, &stop);
    return report_stop(stop, unit_name);
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "SIGHUP";
    }
}

// After an interrupting signal the start is undone whatever the job had come
// to: a job that ended just then has mounted the slot, and the run is about
// to say that it failed.
int give_up_start(sd_bus* bus, const char* unit_name, const job_outcome& job) {
    if (job.stage == job_stage::cancel_failed)
        std::fprintf(stderr, "CancelJob failed: %s\n", error_text(job.cancel_error.error, job.r));
    if (stop_after_cancel(bus, unit_name) == 0 && job.stage != job_stage::cancel_failed)
        std::fprintf(stderr, "start job of %s cancelled on %s\n", unit_name,
                     signal_name(job.signal));
    return -EINTR;
}

// ListUnitsByPatterns and ListUnitFilesByPatterns both take a list of
// states (empty: every state) and a list of glob patterns. The manager
// matches the patterns without backslash escapes, and the slot tools' names
// hold no other glob character, so each name matches itself alone.
int call_with_names(sd_bus* bus, const char* member, const std::vector<std::string>& names,
                    error_record& e, message_ptr& reply) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, manager_service, manager_path,
                                           manager_interface, member);
    message_ptr call(raw);
    if (r < 0)
        return r;
    r = sd_bus_message_append(call.get(), "as", 0);
    if (r >= 0)
        r = sd_bus_message_open_container(call.get(), SD_BUS_TYPE_ARRAY, "s");
    for (const std::string& name : names) {
        if (r < 0)
            break;
        r = sd_bus_message_append_basic(call.get(), SD_BUS_TYPE_STRING, name.c_str());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(call.get());
    if (r < 0)
        return r;
    sd_bus_message* raw_reply = nullptr;
    r = sd_bus_call(bus, call.get(), 0, &e.error, &raw_reply);
    reply.reset(raw_reply);
    return r;
}

int listing_unparsed(const char* method, int r) {
    std::fprintf(stderr, "failed to parse %s reply: %s\n", method, std::strerror(-r));
    return r;
}

// Calls method with the patterns names and enters the array of rows of
// type row that it answers with.
int open_listing(sd_bus* bus, const char* method, const std::vector<std::string>& names,
                 const char* row, message_ptr& reply) {
    error_record e;
    int r = call_with_names(bus, method, names, e, reply);
    if (r < 0) {
        std::fprintf(stderr, "%s failed: %s\n", method, error_text(e.error, r));
        return r;
    }
    r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, row);
    return r < 0 ? listing_unparsed(method, r) : r;
}

}  // namespace

int subscribe(sd_bus* bus) {
    error_record e;
    int r = sd_bus_call_method(bus, manager_service, manager_path, manager_interface, "Subscribe",
                               &e.error, nullptr, nullptr);
    if (r < 0) {
        std::fprintf(stderr, "Subscribe failed: %s\n", error_text(e.error, r));
        return r;
    }
    return 0;
}

int reload_manager(sd_bus* bus) {
    error_record e;
    int r = sd_bus_call_method(bus, manager_service, manager_path, manager_interface, "Reload",
                               &e.error, nullptr, nullptr);
    if (r < 0) {
        std::fprintf(stderr, "Reload failed: %s\n", error_text(e.error, r));
        return r;
    }
    return 0;
}

int enable_unit(sd_bus* bus, const char* unit_name) {
    error_record e;
    sd_bus_message* raw_reply = nullptr;
    int r = sd_bus_call_method(bus, manager_service, manager_path, manager_interface,
                               "EnableUnitFiles", &e.error, &raw_reply, "asbb", 1, unit_name, 0, 0);
    message_ptr reply(raw_reply);
    if (r < 0) {
        std::fprintf(stderr, "EnableUnitFiles failed: %s\n", error_text(e.error, r));
        return r;
    }
    int carries_install_info = 0;
    r = sd_bus_message_read(reply.get(), "b", &carries_install_info);
    if (r < 0)
        return r;
    return list_changes(reply.get());
}

int disable_unit(sd_bus* bus, const char* unit_name) {
    error_record e;
    sd_bus_message* raw_reply = nullptr;
    int r = sd_bus_call_method(bus, manager_service, manager_path, manager_interface,
                               "DisableUnitFiles", &e.error, &raw_reply, "asb", 1, unit_name, 0);
    message_ptr reply(raw_reply);
    if (r < 0) {
        std::fprintf(stderr, "DisableUnitFiles failed: %s\n", error_text(e.error, r));
        return r;
    }
    return list_changes(reply.get());
}

int start_unit(sd_bus* bus, const char* unit_name) {
    interruption_watch watch;
    job_outcome job;
    run_job(bus, "StartUnit", unit_name, true, &job);
    if (job.signal != 0) {
        watch.acted();
        return give_up_start(bus, unit_name, job);
    }
    switch (job.stage) {
    case job_stage::call_failed:
        std::fprintf(stderr, "StartUnit failed: %s\n", error_text(job.call_error.error, job.r));
        return job.r;
    case job_stage::parse_failed:
        std::fprintf(stderr, "failed to parse StartUnit reply: %s\n", std::strerror(-job.r));
        return job.r;
    case job_stage::wait_failed:
        std::fprintf(stderr, "waiting for start job failed: %s\n", std::strerror(-job.r));
        return job.r;
    case job_stage::cancelled:
        watch.acted();
        std::fprintf(stderr, "waiting for start job failed: %s\n", std::strerror(ETIMEDOUT));
        std::fprintf(stderr, "start job of %s cancelled\n", unit_name);
        (void)stop_after_cancel(bus, unit_name);
        return -ETIMEDOUT;
    case job_stage::cancel_failed:
        watch.acted();
        std::fprintf(stderr, "waiting for start job failed: %s\n", std::strerror(ETIMEDOUT));
        std::fprintf(stderr, "CancelJob failed: %s\n", error_text(job.cancel_error.error, job.r));
        (void)stop_after_cancel(bus, unit_name);
        return -ETIMEDOUT;
    case job_stage::ended_unseen:
        // Its result is lost; what the slot shows afterwards decides.
        return 0;
    case job_stage::finished:
        break;
    }
    if (!job_succeeded(job)) {
        std::fprintf(stderr, "unit %s failed to start: job result=%s\n", unit_name,
                     result_text(job.result));
        return -EIO;
    }
    return 0;
}

int stop_unit(sd_bus* bus, const char* unit_name) {
    job_outcome job;
    run_job(bus, "StopUnit", unit_name, false, &job);
    return report_stop(job, unit_name);
}

// The units the manager holds in memory now. Unlike ListUnitsByNames, this
// loads nothing: a unit file that the manager has not loaded stays unlisted.
int list_units(sd_bus* bus, const std::vector<std::string>& names,
               std::map<std::string, manager_unit>& units) {
    message_ptr reply;
    int r = open_listing(bus, "ListUnitsByPatterns", names, "(ssssssouso)", reply);
    if (r < 0)
        return r;
    for (;;) {
        const char* name = nullptr;
        const char* description = nullptr;
        const char* load = nullptr;
        const char* active = nullptr;
        const char* sub = nullptr;
        const char* following = nullptr;
        const char* object = nullptr;
        uint32_t job_id = 0;
        const char* job_type = nullptr;
        const char* job_object = nullptr;
        r = sd_bus_message_read(reply.get(), "(ssssssouso)", &name, &description, &load, &active,
                                &sub, &following, &object, &job_id, &job_type, &job_object);
        if (r == 0)
            break;
        if (r < 0)
            return listing_unparsed("ListUnitsByPatterns", r);
        units[name] = manager_unit{load, active, sub};
    }
    return 0;
}

// The enablement of each unit file the manager would find, by unit name.
int list_unit_files(sd_bus* bus, const std::vector<std::string>& names,
                    std::map<std::string, std::string>& states) {
    message_ptr reply;
    int r = open_listing(bus, "ListUnitFilesByPatterns", names, "(ss)", reply);
    if (r < 0)
        return r;
    for (;;) {
        const char* path = nullptr;
        const char* state = nullptr;
        r = sd_bus_message_read(reply.get(), "(ss)", &path, &state);
        if (r == 0)
            break;
        if (r < 0)
            return listing_unparsed("ListUnitFilesByPatterns", r);
        const char* base = std::strrchr(path, '/');
        states[base != nullptr ? base + 1 : path] = state;
    }
    return 0;
}

// When the manager last read its unit files (its boot or the last reload),
// in microseconds of the real-time clock. A manager too old to say (before
// systemd 249) gives 0, and no file is then called changed.
uint64_t units_load_usec(sd_bus* bus) {
    error_record e;
    uint64_t value = 0;
    if (sd_bus_get_property_trivial(bus, manager_service, manager_path, manager_interface,
                                    "UnitsLoadTimestamp", &e.error, 't', &value) < 0)
        return 0;
    return value;
}

bus_ptr connect_system_bus() {
    sd_bus* raw_bus = nullptr;
    int r = sd_bus_open_system(&raw_bus);
    if (r < 0) {
        std::fprintf(stderr, "failed to connect to system bus: %s\n", std::strerror(-r));
        return nullptr;
    }
    return bus_ptr(raw_bus);
}
