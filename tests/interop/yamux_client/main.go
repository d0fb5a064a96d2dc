// An independent yamux client for interop tests: hashicorp's Go implementation, speaking
// over this process's standard input and output to a server that echoes every stream.
// It opens several streams at once, sends each a different amount of data and checks
// that exactly the same bytes come back. Exit status 0 means all matched.
package main

import (
	"bytes"
	"fmt"
	"io"
	"os"
	"sync"

	"github.com/hashicorp/yamux"
)

type stdio struct{}

func (stdio) Read(p []byte) (int, error)  { return os.Stdin.Read(p) }
func (stdio) Write(p []byte) (int, error) { return os.Stdout.Write(p) }
func (stdio) Close() error                { os.Stdin.Close(); return os.Stdout.Close() }

func pattern(n, seed int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte((i*131 + seed) >> 3)
	}
	return b
}

// Sends the data while reading the echo of exactly that many bytes, then closes the
// stream. (This library version's Read reports EOF as soon as the stream is closed locally
// and nothing is buffered, so the stream is closed only after the echo is in.)
func echo(sess *yamux.Session, size, seed int) error {
	st, err := sess.OpenStream()
	if err != nil {
		return fmt.Errorf("open: %v", err)
	}
	data := pattern(size, seed)
	werr := make(chan error, 1)
	go func() {
		_, err := st.Write(data)
		werr <- err
	}()
	back := make([]byte, size)
	if _, err := io.ReadFull(st, back); err != nil {
		return fmt.Errorf("stream %d read: %v", st.StreamID(), err)
	}
	if err := <-werr; err != nil {
		return fmt.Errorf("stream %d write: %v", st.StreamID(), err)
	}
	if !bytes.Equal(back, data) {
		return fmt.Errorf("stream %d: %d bytes came back different", st.StreamID(), len(data))
	}
	return st.Close()
}

func main() {
	conf := yamux.DefaultConfig()
	conf.LogOutput = os.Stderr
	sess, err := yamux.Client(stdio{}, conf)
	if err != nil {
		fmt.Fprintln(os.Stderr, "client:", err)
		os.Exit(1)
	}
	sizes := []int{0, 1, 1000, 300000, 4 << 20, 65536, 777}
	errs := make(chan error, len(sizes))
	var wg sync.WaitGroup
	for i, n := range sizes {
		wg.Add(1)
		go func(n, seed int) {
			defer wg.Done()
			errs <- echo(sess, n, seed)
		}(n, i)
	}
	wg.Wait()
	close(errs)
	failed := false
	for err := range errs {
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			failed = true
		}
	}
	if _, err := sess.Ping(); err != nil {
		fmt.Fprintln(os.Stderr, "ping:", err)
		failed = true
	}
	sess.Close()
	if failed {
		os.Exit(1)
	}
	fmt.Fprintf(os.Stderr, "%d streams echoed\n", len(sizes))
}
