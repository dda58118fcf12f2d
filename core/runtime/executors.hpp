#pragma once

// Which executors are a runtime's workers: each worker's io_context carries a mark naming its
// runtime's workers, so that any code holding an executor can find its worker, or a strand, to run
// on one handler at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <vector>

namespace vurn_core::runtime {

// Marks `ctx` as a worker of the runtime whose workers' executors are `workers` (which must
// outlive the context). One thread only runs a marked context.
void mark_worker(boost::asio::execution_context& ctx, const std::vector<boost::asio::any_io_executor>& workers);

// An executor on which handlers run one at a time: `ex` itself for a worker of a runtime (or a
// strand over one, which gives the worker), else a new strand over `ex`.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

// The executors of every worker of the runtime that `ex` belongs to (a worker's executor, or a
// strand over one); only `ex` when it belongs to no runtime. For spreading work over the workers.
std::vector<boost::asio::any_io_executor> worker_executors(const boost::asio::any_io_executor& ex);

}  // namespace vurn_core::runtime
