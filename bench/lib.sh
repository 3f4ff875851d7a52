# shellcheck shell=bash
# shellcheck disable=SC2034  # it sets variables for the scripts that source it
# What bench/run.sh and bench/many_runs.sh share: the cached data sets, the
# servers they start (the stand-in reached directly, the delaying relay,
# nginx as TLS-terminating HTTP/2 front, with or without a request rate
# limit) and how they end them. Sourced, not run.
#
# The sourcing script sets BUILD, SEED, BRISQ_ITEMS, DIRECT, STANDIN, NGINX
# and (for start_relay) RELAY, defines log(), and ends the processes listed
# in PIDS when it exits (stop_pids "${PIDS[@]}").

PIDS=()  # the servers, fronts and relays started here

# No proxy settings but the ones a run is given.
NO_PROXIES=(env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY)

# stop_pids PID...: ends each process and waits for it; empty ones are passed over.
stop_pids() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# data_set ENTRIES COMPONENTS: prints the folder of that data set (with
# BRISQ_ITEMS scan results, DIRECT of them direct, from SEED), made first if
# missing.
data_set() {
  local dir
  dir=$(realpath -m "$BUILD/bench-data/e$1-c$2-b$BRISQ_ITEMS-d$DIRECT-s$SEED")
  if [ ! -f "$dir/.complete" ]; then
    log "generating the data set in $dir"
    rm -rf "$dir"
    "$STANDIN" --generate "$dir" --entries "$1" --components "$2" --seed "$SEED" \
      --brisq-items "$BRISQ_ITEMS" --direct "$DIRECT" >&2
    touch "$dir/.complete"
  fi
  echo "$dir"
}

# wait_ready FILE PID: waits for a process's ready (or pid) file, for
# READY_TRIES times 50 ms (default 200: 10 s).
wait_ready() {
  for _ in $(seq "${READY_TRIES:-200}"); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# start_direct DATA DIR: the stand-in on DATA over HTTPS, reached directly
# (through the relay), logging its requests to DIR/requests.log. Sets
# DIRECT_BASE and DIRECT_CA.
start_direct() {
  local pid
  "$STANDIN" --data "$1/data" --tls --ca-out "$2/direct-ca.pem" --ready-file "$2/direct.ready" \
    --log-requests "$2/requests.log" >"$2/direct.out" 2>"$2/direct.err" &
  pid=$!
  PIDS+=("$pid")
  wait_ready "$2/direct.ready" "$pid" || { cat "$2/direct.err" >&2; return 1; }
  DIRECT_BASE=$(head -n1 "$2/direct.ready")
  DIRECT_CA=$2/direct-ca.pem
}

# start_relay MS DIR: the delaying relay with a round trip of MS. Sets
# RELAY_URL (for https_proxy).
start_relay() {
  local pid
  "$RELAY" --round-trip-ms "$1" --ready-file "$2/relay-$1.ready" --max-connections 256 \
    >"$2/relay-$1.out" 2>"$2/relay-$1.err" &
  pid=$!
  PIDS+=("$pid")
  wait_ready "$2/relay-$1.ready" "$pid" || { cat "$2/relay-$1.err" >&2; return 1; }
  RELAY_URL=$(head -n1 "$2/relay-$1.ready")
}

# front_limit RATE BURST: the http-block and location parts of nginx's
# request rate limit (limit_req): one zone for all clients together, RATE
# requests a second and BURST beyond, refused at once with 503 and not
# logged as errors. With FRONT_FREE_SIGN_IN=1 the token exchange stays out
# of the limit, as some fronts keep sign-in apart; otherwise it is limited
# as every other request. Sets LIMIT_ZONE, LIMIT_USE and LIMIT_SIGN_IN; all
# empty without a RATE.
front_limit() {
  LIMIT_ZONE="" LIMIT_USE="" LIMIT_SIGN_IN=""
  [ -n "${1:-}" ] || return 0
  LIMIT_ZONE="  limit_req_zone \$server_port zone=front:1m rate=${1}r/s;
  limit_req_status 503;
  limit_req_log_level info;"
  LIMIT_USE="      limit_req zone=front burst=$2 nodelay;"
  [ "${FRONT_FREE_SIGN_IN:-0}" = 1 ] || return 0
  LIMIT_SIGN_IN="    location = /api/tokens/authenticate {
$FRONT_PROXY
    }"
}

# How the front hands a request to the stand-in: over a pool of kept-alive
# HTTP/1.1 connections, with the client's Host.
# shellcheck disable=SC2016  # $http_host is nginx's variable, not the shell's
FRONT_PROXY='      proxy_pass http://standin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;'

# start_front DATA DIR [RATE BURST [POOL]]: nginx on a free port as the
# TLS-terminating HTTP/2 front (TLS 1.2 and 1.3 offered) of a plain-HTTP
# stand-in on DATA that names the front in its links, limited to RATE
# requests a second with BURST beyond when given (see front_limit), keeping
# up to POOL idle connections to the stand-in (default 64); nginx's
# files go into DIR/nginx, its access log lines are "connection protocol
# method status tls-version". Sets FRONT_BASE (the front), FRONT_STATS (the
# stand-in behind, for its counters) and FRONT_CA. A port found free may be
# taken before nginx binds it: then both start again on another.
start_front() {
  local data=$1 dir=$2 pool=${5:-64} port bport behind front
  front_limit "${3:-}" "${4:-}"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost" -keyout "$dir/front-key.pem" \
    -out "$dir/front-ca.pem" 2>/dev/null
  FRONT_CA=$dir/front-ca.pem
  FRONT_BASE=""
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    rm -f "$dir/behind.ready" "$dir/nginx.pid"
    "$STANDIN" --data "$data/data" --public-url "https://127.0.0.1:$port" --ready-file "$dir/behind.ready" \
      >"$dir/behind.out" 2>"$dir/behind.err" &
    behind=$!
    PIDS+=("$behind")
    wait_ready "$dir/behind.ready" "$behind" || { cat "$dir/behind.err" >&2; return 1; }
    bport=$(sed -E 's#.*:([0-9]+)$#\1#' "$dir/behind.ready")
    mkdir -p "$dir/nginx"
    # The empty lines of an unlimited front are dropped. A hundred runs with
    # 16 in flight open up to 16 connections each before HTTP/2 is agreed,
    # and each request passed on takes one more: far more than 512.
    sed '/^$/d' >"$dir/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx/error.log warn;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
  client_body_temp_path $dir/nginx/client_body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  log_format front '\$connection \$server_protocol \$request_method \$status \$ssl_protocol \$msec';
  access_log $dir/nginx/access.log front;
  keepalive_requests 1000000;
$LIMIT_ZONE
  upstream standin {
    server 127.0.0.1:$bport;
    keepalive $pool;
  }
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $FRONT_CA;
    ssl_certificate_key $dir/front-key.pem;
    location / {
$LIMIT_USE
$FRONT_PROXY
    }
$LIMIT_SIGN_IN
  }
}
CONF
    : >"$dir/nginx/access.log"
    "$NGINX" -p "$dir/nginx" -e "$dir/nginx/error.log" -c "$dir/nginx/nginx.conf" >"$dir/nginx.out" 2>&1 &
    front=$!
    PIDS+=("$front")
    if wait_ready "$dir/nginx.pid" "$front"; then
      FRONT_BASE="https://127.0.0.1:$port"
      FRONT_STATS="http://127.0.0.1:$bport"
      return 0
    fi
    stop_pids "$front" "$behind"
  done
  log "nginx did not start:"
  cat "$dir/nginx.out" "$dir/nginx/error.log" >&2
  return 1
}
