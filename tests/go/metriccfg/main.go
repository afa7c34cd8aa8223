// Reference for the metric configuration's text forms and its file decoding, built on the Go
// standard library (encoding/json, fmt, time.Duration).
//
//	go run main.go dump              the built-in mode table, "%s Config:\n%+v\n\n" per mode
//	go run main.go decode < file     the record decoded from one JSON object: "%+v", then "err: %v"
//	go run main.go convert PORT < f  the decoded record converted to internal units, as a
//	                                 table entry with that port: "%+v"
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"os"
	"sort"
	"strconv"
	"time"
)

type MsgProbeConfig struct {
	FastProbeInterval          time.Duration
	NormalProbeInterval        time.Duration
	MinTimeForSelectProbePoint time.Duration
}

type MsgCheckConfig struct {
	QuicDetectTime      time.Duration
	PrimaryDetectTime   time.Duration
	SecondaryDetectTime time.Duration
	IQRAlpha            float64
	MinDetectCount      uint32
	MaxDetectRTT        time.Duration
	DetectTimeout       time.Duration
}

type EnableAccConfig struct {
	LossRate             float64
	QuicRTT              time.Duration
	AvgRTT               time.Duration
	JitterRTT            time.Duration
	MdevRTT              time.Duration
	MaxRTT               time.Duration
	DisableQuicWndDetect bool
	DisableAvgRTTDetect  bool
	DisableJitterDetect  bool
	DisableLossDetect    bool
}

type DisableAccConfig struct {
	LossCount                 uint32
	MaxRTTCount               uint32
	AvgRTT                    time.Duration
	ToleranceRate             float64
	MinAvgRTT                 time.Duration
	SecondaryToleranceRate    float64
	SecondaryJitterRate       float64
	EnableLossDetect          bool
	EnableMaxRTTDetect        bool
	EnablePrimaryAvgRTTDetect bool
	EnablePrimaryDetect       bool
	EnableSecondaryDetect     bool
	EnableSlaveLossDetect     bool
}

type MetricUserConfig struct {
	ProbeCfg   MsgProbeConfig
	CheckCfg   MsgCheckConfig
	EnableAcc  EnableAccConfig
	DisableAcc DisableAccConfig
}

type MetricConfig struct {
	BindSrcPort int
	UserCfg     MetricUserConfig
}

const ms = time.Millisecond

func baseCfg() MetricUserConfig {
	return MetricUserConfig{
		ProbeCfg: MsgProbeConfig{200 * ms, time.Second, 3 * time.Second},
		CheckCfg: MsgCheckConfig{10 * time.Second, 60 * time.Second, 300 * time.Second, 0.75, 4,
			400 * ms, 2 * time.Second},
	}
}

func accCfg(minAvg time.Duration) MetricUserConfig {
	c := baseCfg()
	c.EnableAcc = EnableAccConfig{LossRate: 0.1, QuicRTT: 100 * ms, AvgRTT: 70 * ms,
		JitterRTT: 20 * ms, MdevRTT: 20 * ms, MaxRTT: 300 * ms}
	c.DisableAcc = DisableAccConfig{LossCount: 4, MaxRTTCount: 4, AvgRTT: 110 * ms,
		ToleranceRate: 1.1, MinAvgRTT: minAvg}
	return c
}

func convert(c MetricUserConfig) MetricUserConfig {
	d := &c.DisableAcc
	if d.SecondaryJitterRate == 0 {
		d.SecondaryJitterRate = 0.8
	}
	if d.SecondaryToleranceRate == 0 {
		d.SecondaryToleranceRate = 1.0
	}
	k := &c.CheckCfg
	if k.QuicDetectTime < 500 {
		k.QuicDetectTime = 500
	}
	for _, w := range []*time.Duration{&k.QuicDetectTime, &k.PrimaryDetectTime, &k.SecondaryDetectTime} {
		if *w < c.ProbeCfg.NormalProbeInterval {
			*w = c.ProbeCfg.NormalProbeInterval
		}
	}
	p, e := &c.ProbeCfg, &c.EnableAcc
	for _, v := range []*time.Duration{&p.FastProbeInterval, &p.NormalProbeInterval,
		&p.MinTimeForSelectProbePoint, &k.QuicDetectTime, &k.PrimaryDetectTime,
		&k.SecondaryDetectTime, &k.MaxDetectRTT, &k.DetectTimeout, &e.QuicRTT, &e.AvgRTT,
		&e.JitterRTT, &e.MdevRTT, &e.MaxRTT, &d.AvgRTT, &d.MinAvgRTT} {
		*v *= time.Millisecond
	}
	e.LossRate /= 100
	return c
}

func main() {
	switch os.Args[1] {
	case "dump":
		table := map[string]MetricConfig{
			"Direct":        {0, baseCfg()},
			"Bonding":       {1011, accCfg(0)},
			"FastSwitching": {1012, accCfg(66 * ms)},
			"Redundant":     {1013, accCfg(66 * ms)},
		}
		names := make([]string, 0, len(table))
		for n := range table {
			names = append(names, n)
		}
		sort.Strings(names)
		for _, n := range names {
			fmt.Printf("%s Config:\n", n)
			fmt.Printf("%+v\n\n", table[n])
		}
	case "decode", "convert":
		data, _ := io.ReadAll(os.Stdin)
		var c MetricUserConfig
		err := json.Unmarshal(data, &c)
		if os.Args[1] == "decode" {
			fmt.Printf("%+v\nerr: %v\n", c, err)
			return
		}
		port, _ := strconv.Atoi(os.Args[2])
		fmt.Printf("%+v\n", MetricConfig{port, convert(c)})
	}
}
