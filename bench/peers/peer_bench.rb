# The benchmark's figures done by Ruby's threads under its global lock.
#
#     ruby peer_bench.rb FIGURE [CPUS] [--quick]
#
# FIGURE is handover, create_join, io_wakeup, fairness, scaling, idle, many,
# convoy or reqresp;
# each prints JSON objects, one a line, with "figure", "impl" and "value" (or
# "samples"), in the form scripts/bench gathers.  The work matches what
# vorn_bench_driver and vorn_compare_bench do for the thread library.
require "json"
require "rbconfig"
require "socket"

IMPL = "ruby"
QUICK = ARGV.include?("--quick")

def emit(figure, value)
  puts JSON.generate({ "figure" => figure, "impl" => IMPL, "value" => value })
  $stdout.flush
end

def emit_samples(figure, samples)
  puts JSON.generate({ "figure" => figure, "impl" => IMPL, "samples" => samples })
  $stdout.flush
end

def now
  Process.clock_gettime(Process::CLOCK_MONOTONIC)
end

def compute(rounds)
  x = 88172645463325252
  rounds.times { x = (x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF }
  x
end

def handover(cpus)
  # By yield: two threads that only pass; a hand-over is counted when the
  # other thread is the one that runs.
  seconds = QUICK ? 0.05 : 0.5
  last = nil
  switches = 0
  stop = false
  threads = 2.times.map do |me|
    Thread.new do
      until stop
        if last != me
          last = me
          switches += 1
        end
        Thread.pass
      end
    end
  end
  start = now
  sleep seconds
  stop = true
  threads.each(&:join)
  emit("handover_yield_#{cpus}", (now - start) / [switches, 1].max * 1e6)

  # By a blocking wake: the condition-variable ping-pong.
  rounds = QUICK ? 200 : 5000
  lock = Mutex.new
  cond = ConditionVariable.new
  turn = 0
  player = lambda do |me|
    lock.synchronize do
      rounds.times do
        cond.wait(lock) while turn != me
        turn = 1 - me
        cond.signal
      end
    end
  end
  other = Thread.new { player.call(1) }
  start = now
  player.call(0)
  other.join
  emit("handover_wake_#{cpus}", (now - start) / (2 * rounds) * 1e6)
end

def create_join
  n = QUICK ? 200 : 3000
  start = now
  n.times { Thread.new {}.join }
  emit("create_join", (now - start) / n * 1e6)
end

def writer(samples)
  $stdout.sync = true
  samples.times do
    sleep(0.010 + rand * 0.020)
    $stdout.write(format("%-32s", now.to_s))
  end
end

def io_wakeup
  samples = QUICK ? 10 : 50
  r, w = IO.pipe
  child = Process.spawn(RbConfig.ruby, __FILE__, "writer", samples.to_s, out: w)
  w.close
  latency = []
  done = false
  reader = Thread.new do
    while (data = r.read(32)) && data.size == 32
      latency << (now - data.to_f) * 1e3
    end
    done = true
  end
  compute(1000) until done
  reader.join
  Process.wait(child)
  emit_samples("io_wakeup", latency)
end

def fairness
  seconds = QUICK ? 0.3 : 3.0
  work = Array.new(8, 0)
  stop = false
  threads = 8.times.map do |i|
    Thread.new do
      n = 0
      until stop
        compute(16)
        n += 1
      end
      work[i] = n
    end
  end
  sleep seconds
  stop = true
  threads.each(&:join)
  emit("fairness", work.sum**2 / (8.0 * work.sum { |w| w * w }))
end

def run_threads(d, work)
  start = now
  d.times.map { Thread.new { compute(work) } }.each(&:join)
  now - start
end

def cpu_count
  File.read("/proc/self/status")[/^Cpus_allowed_list:\s*(\S+)/, 1].split(",").sum do |part|
    lo, hi = part.split("-").map(&:to_i)
    hi ? hi - lo + 1 : 1
  end
end

def calibrate(seconds)
  work = 1000
  loop do
    start = now
    compute(work)
    took = now - start
    return (work * seconds / took).to_i if took > 0.02
    work *= 4
  end
end

def scaling
  work = calibrate(QUICK ? 0.02 : 0.1)
  run_threads(1, work / 10)
  one = run_threads(1, work)
  [2, 4, 8].each do |d|
    break if d > cpu_count
    emit("scaling_compute_#{d}", one / run_threads(d, work))
  end
end

def context_switches
  Dir.children("/proc/self/task").sum do |task|
    File.read("/proc/self/task/#{task}/status").scan(/^(?:non)?voluntary_ctxt_switches:\s*(\d+)/).sum { |m| m[0].to_i }
  rescue SystemCallError
    0
  end
end

def idle
  window = QUICK ? 0.2 : 2.0
  r, w = IO.pipe
  t = Thread.new { r.read(1) }
  sleep 0.1
  5.times do
    # The reading of /proc stays outside the CPU window.
    csw = context_switches
    cpu = Process.clock_gettime(Process::CLOCK_PROCESS_CPUTIME_ID)
    start = now
    sleep window
    cpu_used = Process.clock_gettime(Process::CLOCK_PROCESS_CPUTIME_ID) - cpu
    wall = now - start
    switches = context_switches - csw
    emit("idle_cpu", 100.0 * cpu_used / wall)
    emit("idle_wakeups", switches / wall)
  end
  w.write("x")
  t.join
end

def resident_kib
  File.read("/proc/self/statm").split[1].to_i * 4096 / 1024.0
end

def many
  n = QUICK ? 200 : 10000
  queue = Queue.new
  first = Thread.new { queue.pop }
  queue << 1
  first.join
  start_rss = resident_kib
  start = now
  threads = n.times.map { Thread.new { queue.pop } }
  Thread.pass while queue.num_waiting < n
  elapsed = now - start
  parked_rss = resident_kib
  emit("many_create_rate", n / elapsed)
  emit("many_rss_per_thread", (parked_rss - start_rss) / n)
  n.times { queue << 1 }
  threads.each(&:join)
  emit("many_rss_after_join", 100.0 * resident_kib / start_rss)
end

# Compute-bound threads, each counting the units of work it did.
class Crew
  def initialize(n)
    @stop = false
    @work = Array.new(n, 0)
    @threads = n.times.map do |i|
      Thread.new do
        until @stop
          compute(16)
          @work[i] += 1
        end
      end
    end
  end

  def total
    @work.sum
  end

  def end_all
    @stop = true
    @threads.each(&:join)
  end
end

def echo(fd)
  io = IO.for_fd(fd)
  loop do
    io.syswrite(io.sysread(1))
  end
rescue EOFError
  nil
end

def round_trip(io)
  io.syswrite("x")
  io.sysread(1)
end

def ms_per_round_trip(io)
  seconds = QUICK ? 0.02 : 0.5
  min_trips = QUICK ? 2 : 5
  round_trip(io)
  trips = 0
  start = now
  loop do
    round_trip(io)
    trips += 1
    elapsed = now - start
    return elapsed * 1e3 / trips if elapsed >= seconds && trips >= min_trips
  end
end

# One byte to an echo process and back, the main thread's, beside 1 and 4
# compute-bound threads.
def convoy(cpus)
  ours, theirs = UNIXSocket.pair
  child = Process.spawn(RbConfig.ruby, __FILE__, "echo", theirs.fileno.to_s, theirs => theirs)
  theirs.close
  [1, 4].each do |n|
    crew = Crew.new(n)
    emit("convoy_#{n}_#{cpus}", ms_per_round_trip(ours))
    crew.end_all
  end
  ours.close
  Process.wait(child)
end

# On each byte from go, a session: a request every millisecond (at once when
# the previous answer came late), then "e" and the response times, in
# milliseconds, as one JSON line on results.
def reqresp_client(fd, go, results, seconds)
  io = IO.for_fd(fd)
  go_io = IO.for_fd(go)
  out = IO.for_fd(results)
  while go_io.read(1)
    times = []
    start = now
    slot = start
    while slot - start < seconds
      sent = now
      if sent < slot
        sleep(slot - sent)
        sent = now
      end
      io.syswrite("q")
      io.sysread(1)
      answered = now
      times << (answered - sent) * 1e3
      slot = [slot + 0.001, answered].max
    end
    io.syswrite("e")
    out.write(JSON.generate(times) + "\n")
    out.flush
  end
end

# The main thread answers a paced client, a few microseconds of work a
# request, beside 1 and 4 compute-bound threads; their work rate meanwhile
# over their rate with the server idle.
def reqresp
  alone_seconds = QUICK ? 0.05 : 0.3
  ours, theirs = UNIXSocket.pair
  go_r, go_w = IO.pipe
  results_r, results_w = IO.pipe
  child = Process.spawn(RbConfig.ruby, __FILE__, "reqresp_client", theirs.fileno.to_s, go_r.fileno.to_s,
                        results_w.fileno.to_s, (QUICK ? 0.1 : 1.0).to_s,
                        theirs => theirs, go_r => go_r, results_w => results_w)
  [theirs, go_r, results_w].each(&:close)
  [1, 4].each do |n|
    crew = Crew.new(n)
    work = crew.total
    start = now
    sleep alone_seconds
    alone = (crew.total - work) / (now - start)
    go_w.syswrite("g")
    work = crew.total
    start = now
    loop do
      request = ours.sysread(1)
      break if request == "e"
      compute(20)
      ours.syswrite(request)
    end
    rate = (crew.total - work) / (now - start)
    crew.end_all
    emit_samples("reqresp_#{n}", JSON.parse(results_r.gets))
    emit("reqresp_rate_#{n}", rate / alone)
  end
  go_w.close
  Process.wait(child)
  ours.close
end

args = ARGV.reject { |a| a == "--quick" }
case args[0]
when "writer" then writer(args[1].to_i)
when "echo" then echo(args[1].to_i)
when "reqresp_client" then reqresp_client(args[1].to_i, args[2].to_i, args[3].to_i, args[4].to_f)
when "convoy" then convoy(args[1] || "4")
when "reqresp" then reqresp
when "handover" then handover(args[1] || "4")
when "create_join" then create_join
# Ruby offers a script no C call that gives up its lock and takes it back
# alone, so the blocking section has no Ruby figure.
when "blocking_section" then nil
when "io_wakeup" then io_wakeup
when "fairness" then fairness
when "scaling" then scaling
when "idle" then idle
when "many" then many
else
  warn "usage: ruby peer_bench.rb handover|blocking_section|create_join|io_wakeup|fairness|scaling|idle|many|convoy|reqresp " \
       "[CPUS] [--quick]"
  exit 2
end
