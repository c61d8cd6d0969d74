// The end of a live run: duration and date, the stored series and run record, the report
// e-mail, and the hand-over to the graph window.

#include "strategy/live_run.hpp"

#include "strategy/host.hpp"
#include "strategy/interp.hpp"
#include "strategy/loaded.hpp"

#include <cstddef>
#include <cstdlib>

#ifndef CHROMATRAIL_DEFAULT_FROM_ADDR
#error "CHROMATRAIL_DEFAULT_FROM_ADDR must be defined by the build"
#endif

namespace chromatrail {

namespace {

// The report's sender address: the environment variable CHROMATRAIL_FROM_ADDR when it is set
// and not empty, read at every run; otherwise the address fixed when the module was built.
Ref sender_address() noexcept {
#ifdef _WIN32
    wchar_t* value = nullptr;
    std::size_t length = 0;
    if (_wdupenv_s(&value, &length, L"CHROMATRAIL_FROM_ADDR") == 0 && value != nullptr) {
        Ref text = value[0] != L'\0' ? Ref::steal(PyUnicode_FromWideChar(value, -1)) : Ref();
        std::free(value);
        if (text || PyErr_Occurred()) {
            return text;
        }
    }
#else
    const char* value = std::getenv("CHROMATRAIL_FROM_ADDR");
    if (value != nullptr && value[0] != '\0') {
        return Ref::steal(PyUnicode_DecodeFSDefault(value));
    }
#endif
    return Ref::steal(PyUnicode_FromString(CHROMATRAIL_DEFAULT_FROM_ADDR));
}

}  // namespace

bool LiveRun::finish() noexcept {
    const Loaded& l = loaded();

    // Duration in whole seconds, the fraction dropped.
    Ref end = host::time_now();
    Ref elapsed = end ? interp::subtract(end.get(), start.get()) : Ref();
    Ref seconds = elapsed ? interp::to_int(elapsed.get()) : Ref();
    Ref total_time = seconds ? host::format_time(seconds.get()) : Ref();
    if (!total_time) {
        return false;
    }
    Ref formatted_date = host::today_text(l.date_format);
    if (!formatted_date) {
        return false;
    }

    if (!host::save_balance(spins.get()) || !host::save_balance(balances.get())) {
        return false;
    }
    Ref record = interp::list_of({formatted_date.get(), in.casino, l.strategy_name, in.base_unit, in.initial_balance,
                                  goal.get(), balance.get(), result.get(), total_time.get()});
    if (!record || !host::save_data(record.get())) {
        return false;
    }

    PyObject* const report[11] = {in.casino,   in.table,         in.to_addr,         result.get(),
                                  in.currency, in.base_unit,     in.initial_balance, balance.get(),
                                  goal.get(),  total_time.get(), l.strategy_name};
    Ref from_addr = sender_address();
    if (!from_addr || !host::send_email(report, from_addr.get())) {
        return false;
    }

    const int shown = live_stats();
    if (shown <= 0) {
        return shown == 0;
    }
    return static_cast<bool>(host::run_graph(live_graph.get()));
}

}  // namespace chromatrail
