// Parses command lines with Go's own flag package, the options defined from
// tests/cli/options.tsv, so the client's parser can be checked against it.
//
//	go run main.go OPTIONS.tsv < cases
//
// Each input line is a JSON object {"args": [...], "profiling": bool}; each output line is
// {"exit": -1|0|2, "stderr": text, "values": {key: value}} with the option's JSON key (or the
// option's name when it has none) durations in nanoseconds and
// floats as text in Go's shortest form.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"strconv"
	"strings"
	"time"
)

type option struct{ name, kind, def, help, key string }

func main() {
	data, err := os.ReadFile(os.Args[1])
	if err != nil {
		panic(err)
	}
	var opts []option
	for _, line := range strings.Split(string(data), "\n") {
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		c := strings.Split(line, "\t")
		key := c[4]
		if key == "-" {
			key = c[0]
		}
		opts = append(opts, option{c[0], c[1], c[2], c[3], key})
	}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := json.NewEncoder(os.Stdout)
	for in.Scan() {
		var cs struct {
			Args      []string `json:"args"`
			Profiling bool     `json:"profiling"`
		}
		if err := json.Unmarshal(in.Bytes(), &cs); err != nil {
			panic(err)
		}
		fs := flag.NewFlagSet("corvane", flag.ContinueOnError)
		var buf bytes.Buffer
		fs.SetOutput(&buf)
		values := map[string]interface{}{}
		for _, o := range opts {
			if o.name == "P" && !cs.Profiling {
				continue
			}
			switch o.kind {
			case "text":
				values[o.key] = fs.String(o.name, o.def, o.help)
			case "switch":
				values[o.key] = fs.Bool(o.name, o.def == "on", o.help)
			case "integer":
				v, _ := strconv.ParseInt(o.def, 10, 64)
				values[o.key] = fs.Int64(o.name, v, o.help)
			case "unsigned":
				v, _ := strconv.ParseUint(o.def, 10, 64)
				values[o.key] = fs.Uint64(o.name, v, o.help)
			case "number":
				v, _ := strconv.ParseFloat(o.def, 64)
				values[o.key] = fs.Float64(o.name, v, o.help)
			case "duration":
				v, err := time.ParseDuration(o.def)
				if err != nil {
					panic(err)
				}
				values[o.key] = fs.Duration(o.name, v, o.help)
			default:
				panic(fmt.Sprintf("kind %q", o.kind))
			}
		}
		exit := -1
		switch err := fs.Parse(cs.Args); {
		case err == flag.ErrHelp:
			exit = 0
		case err != nil:
			exit = 2
		}
		text := buf.String()
		// Floats as Go prints them, so infinities survive the JSON.
		for k, v := range values {
			if f, ok := v.(*float64); ok {
				values[k] = strconv.FormatFloat(*f, 'g', -1, 64)
			}
		}
		out.Encode(map[string]interface{}{"exit": exit, "stderr": text, "values": values})
	}
}
