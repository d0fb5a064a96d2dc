# Everything starts here. `make demo` and `make test` bootstrap and build as needed.
.PHONY: bootstrap build test demo asan tsan fuzz bench soak clean

bootstrap:
	bash scripts/bootstrap

build: bootstrap
	cmake --preset release >/dev/null
	cmake --build --preset release

test: build
	ctest --preset release

# Only what the demo runs: a first `make demo` need not build every test and benchmark.
demo: bootstrap
	cmake --preset release >/dev/null
	cmake --build --preset release --target oxa-vpn oxactl oxa-wg
	bash scripts/demo

# Heavier suites, each one command.
asan: bootstrap
	cmake --preset asan >/dev/null && cmake --build --preset asan && ctest --preset asan

tsan: bootstrap
	cmake --preset tsan >/dev/null && cmake --build --preset tsan && ctest --preset tsan

fuzz: bootstrap
	cmake --preset fuzz >/dev/null && cmake --build --preset fuzz && bash scripts/fuzz

bench: build
	bash scripts/bench

clean:
	rm -rf build build-asan build-tsan build-fuzz

# A long run of meshed nodes under random churn (root: namespaces). MINUTES (30), NODES (2..5,
# default 4), SEED to replay a run, KINDS to draw from a subset of the churn (peer, device,
# down, drop, coturn, relay), SETTLE seconds for the pairs to come back (120). Not part of
# `bench` or the suite: it takes as long as it is told to.
soak: build
	$(if $(filter 0,$(shell id -u)),,sudo --preserve-env=MINUTES,NODES,SEED,KINDS,SETTLE,KEEP,DEBUG) build/bin/bench_soak
