// The applications of flow_bench, on the SDK's public interface alone, each a process that a
// host of the driver starts and drives on stdin. Every role says "ready" once its objects are
// up (a proxy's stub seen and, for a subscriber, subscribed), then answers:
//   state          one line "state ..." of its counters, at once, whatever its objects do
//   quit           ends the role (its objects destroyed, the SDK finalised)
// and the verbs of its kind:
//   publishers (event stub, information stub, command poster):
//     go <per s>            sends numbered payloads (1, 2, ...) until "halt", paced, or flat
//                           out with 0 -> "going"; halt -> "halted"
//     send <s> <count>      count payloads evenly over s seconds (count 0: flat out for s
//                           seconds) -> "sent <ok> <failed> <last ok number> <end ns> <longest
//                           send us> <codes>"
//     state -> "state <ok> <failed> <last ok number> <longest send us> <memory full retries>"
//   receivers (event and information subscribers, command stub):
//     state -> "state <received> <current number> <highest number> <highest's arrival ns>
//              <disconnects> <subscribed again>"
//   caller: go | halt, state -> "state <calls> <ok> <longest ms> <codes, result:count,...>
//     <median ms>"
//   churn (stubs or proxies made, subscribed and destroyed in cycles): go | halt, state ->
//     "state <cycles> <slowest create ms> <slowest connect ms> <slowest destroy ms> <operation
//     under way: create|connect|destroy|-> <its ms>" (the one under way counts among the slowest)
// A payload carries its number in its first 4 bytes; one shorter carries none.
#pragma once

namespace flow {

// Runs the role argv names ("--event-stub" ...); -1 when argv names none.
int run_role(int argc, char** argv);

}  // namespace flow
