#pragma once
// What a USB device and user space see of the stack: the request and
// descriptor layouts of the wire, and the records /dev/usb and /dev/usbN
// hand across the user boundary. Multi-byte fields are little-endian and
// kept as byte arrays, read with UGETW/USETW.

#include "sys/cdefs.h"
#include "sys/endian.h"
#include "sys/ioccom.h"
#include "sys/types.h"

#include <cstddef>

typedef uint8_t uByte;
typedef uint8_t uWord[2];
typedef uint8_t uDWord[4];

#define UGETW(w) le16dec(w)
#define USETW(w, v) le16enc((w), (uint16_t)(v))
#define USETW2(w, h, l) ((w)[0] = (uint8_t)(l), (w)[1] = (uint8_t)(h))

// The SETUP packet of a control request.
struct usb_device_request_t {
  uByte bmRequestType;
  uByte bRequest;
  uWord wValue;
  uWord wIndex;
  uWord wLength;
};
static_assert(sizeof(usb_device_request_t) == 8);

#define UT_WRITE 0x00
#define UT_READ 0x80
#define UT_STANDARD 0x00
#define UT_CLASS 0x20
#define UT_DEVICE 0x00
#define UT_INTERFACE 0x01
#define UT_ENDPOINT 0x02
#define UT_OTHER 0x03
#define UT_READ_DEVICE (UT_READ | UT_STANDARD | UT_DEVICE)
#define UT_READ_INTERFACE (UT_READ | UT_STANDARD | UT_INTERFACE)
#define UT_READ_ENDPOINT (UT_READ | UT_STANDARD | UT_ENDPOINT)
#define UT_WRITE_DEVICE (UT_WRITE | UT_STANDARD | UT_DEVICE)
#define UT_WRITE_INTERFACE (UT_WRITE | UT_STANDARD | UT_INTERFACE)
#define UT_WRITE_ENDPOINT (UT_WRITE | UT_STANDARD | UT_ENDPOINT)
#define UT_READ_CLASS_DEVICE (UT_READ | UT_CLASS | UT_DEVICE)
#define UT_READ_CLASS_INTERFACE (UT_READ | UT_CLASS | UT_INTERFACE)
#define UT_READ_CLASS_OTHER (UT_READ | UT_CLASS | UT_OTHER)
#define UT_WRITE_CLASS_DEVICE (UT_WRITE | UT_CLASS | UT_DEVICE)
#define UT_WRITE_CLASS_INTERFACE (UT_WRITE | UT_CLASS | UT_INTERFACE)
#define UT_WRITE_CLASS_OTHER (UT_WRITE | UT_CLASS | UT_OTHER)

// Standard requests.
#define UR_GET_STATUS 0
#define UR_CLEAR_FEATURE 1
#define UR_GET_BUS_STATE 2
#define UR_SET_FEATURE 3
#define UR_SET_ADDRESS 5
#define UR_GET_DESCRIPTOR 6
#define UR_SET_DESCRIPTOR 7
#define UR_GET_CONFIG 8
#define UR_SET_CONFIG 9
#define UR_GET_INTERFACE 10
#define UR_SET_INTERFACE 11
#define UR_SYNCH_FRAME 12
// HID class requests.
#define UR_GET_REPORT 1
#define UR_GET_PROTOCOL 3
#define UR_SET_REPORT 9
#define UR_SET_IDLE 10
#define UR_SET_PROTOCOL 11

// Feature selectors.
#define UF_ENDPOINT_HALT 0
#define UHF_PORT_ENABLE 1
#define UHF_PORT_SUSPEND 2
#define UHF_PORT_RESET 4
#define UHF_PORT_POWER 8
#define UHF_C_PORT_CONNECTION 16
#define UHF_C_PORT_ENABLE 17
#define UHF_C_PORT_OVER_CURRENT 19
#define UHF_C_PORT_RESET 20

// Descriptor types.
#define UDESC_DEVICE 0x01
#define UDESC_CONFIG 0x02
#define UDESC_STRING 0x03
#define UDESC_INTERFACE 0x04
#define UDESC_ENDPOINT 0x05
#define UDESC_HID 0x21
#define UDESC_REPORT 0x22
#define UDESC_HUB 0x29

struct usb_descriptor_t {
  uByte bLength;
  uByte bDescriptorType;
  uByte bDescriptorSubtype;
};

struct usb_device_descriptor_t {
  uByte bLength;
  uByte bDescriptorType;
  uWord bcdUSB;
  uByte bDeviceClass;
  uByte bDeviceSubClass;
  uByte bDeviceProtocol;
  uByte bMaxPacketSize;
  uWord idVendor;
  uWord idProduct;
  uWord bcdDevice;
  uByte iManufacturer;
  uByte iProduct;
  uByte iSerialNumber;
  uByte bNumConfigurations;
};
static_assert(sizeof(usb_device_descriptor_t) == 18);
#define USB_DEVICE_DESCRIPTOR_SIZE 18

struct usb_config_descriptor_t {
  uByte bLength;
  uByte bDescriptorType;
  uWord wTotalLength;
  uByte bNumInterface;
  uByte bConfigurationValue;
  uByte iConfiguration;
  uByte bmAttributes;
  uByte bMaxPower;  // in units of 2 mA
};
static_assert(sizeof(usb_config_descriptor_t) == 9);
#define USB_CONFIG_DESCRIPTOR_SIZE 9
#define UC_BUS_POWERED 0x80
#define UC_SELF_POWERED 0x40

struct usb_interface_descriptor_t {
  uByte bLength;
  uByte bDescriptorType;
  uByte bInterfaceNumber;
  uByte bAlternateSetting;
  uByte bNumEndpoints;
  uByte bInterfaceClass;
  uByte bInterfaceSubClass;
  uByte bInterfaceProtocol;
  uByte iInterface;
};
static_assert(sizeof(usb_interface_descriptor_t) == 9);

struct usb_endpoint_descriptor_t {
  uByte bLength;
  uByte bDescriptorType;
  uByte bEndpointAddress;
  uByte bmAttributes;
  uWord wMaxPacketSize;
  uByte bInterval;
};
static_assert(sizeof(usb_endpoint_descriptor_t) == 7);
#define USB_ENDPOINT_DESCRIPTOR_SIZE 7
#define UE_DIR_IN 0x80
#define UE_ADDR 0x0f
#define UE_GET_DIR(a) ((a) & UE_DIR_IN)
#define UE_XFERTYPE 0x03
#define UE_CONTROL 0x00
#define UE_ISOCHRONOUS 0x01
#define UE_BULK 0x02
#define UE_INTERRUPT 0x03
#define UE_GET_XFERTYPE(a) ((a) & UE_XFERTYPE)

// A string descriptor has at most 255 bytes: 126 UTF-16 units after its
// header, 126 characters and the terminator once converted.
#define USB_MAX_STRING_LEN 128
struct usb_string_descriptor_t {
  uByte bLength;
  uByte bDescriptorType;
  uWord bString[127];
};
static_assert(sizeof(usb_string_descriptor_t) == 256);

// A hub descriptor as far as this system reads it: 255 ports would need
// 41 bytes, the copy holds 40.
#define USB_HUB_DESCRIPTOR_MAX 40
struct usb_hub_descriptor_t {
  uByte bDescLength;
  uByte bDescriptorType;
  uByte bNbrPorts;
  uWord wHubCharacteristics;
  uByte bPwrOn2PwrGood;  // in units of 2 ms
  uByte bHubContrCurrent;
  uByte DeviceRemovable[USB_HUB_DESCRIPTOR_MAX - 7];
};
static_assert(sizeof(usb_hub_descriptor_t) == USB_HUB_DESCRIPTOR_MAX);
#define USB_HUB_DESCRIPTOR_SIZE 9
#define UHD_PWR_NO_SWITCH 0x0002
#define UHD_NOT_REMOV(d, i) (((d)->DeviceRemovable[(i) / 8] >> ((i) % 8)) & 1)

struct usb_hid_descriptor_t {
  uByte bLength;
  uByte bDescriptorType;
  uWord bcdHID;
  uByte bCountryCode;
  uByte bNumDescriptors;
  uByte bReportDescriptorType;  // the first class descriptor
  uWord wDescriptorLength;
};
static_assert(sizeof(usb_hid_descriptor_t) == 9 && offsetof(usb_hid_descriptor_t, wDescriptorLength) == 7);

struct usb_status_t {
  uWord wStatus;
};
#define UDS_SELF_POWERED 0x0001
#define UES_HALT 0x0001

struct usb_hub_status_t {
  uWord wHubStatus;
  uWord wHubChange;
};
#define UHS_LOCAL_POWER 0x0001

struct usb_port_status_t {
  uWord wPortStatus;
  uWord wPortChange;
};
#define UPS_CURRENT_CONNECT_STATUS 0x0001
#define UPS_PORT_ENABLED 0x0002
#define UPS_SUSPEND 0x0004
#define UPS_OVERCURRENT_INDICATOR 0x0008
#define UPS_RESET 0x0010
#define UPS_PORT_POWER 0x0100
#define UPS_LOW_SPEED 0x0200
#define UPS_HIGH_SPEED 0x0400
#define UPS_C_CONNECT_STATUS 0x0001
#define UPS_C_PORT_ENABLED 0x0002
#define UPS_C_SUSPEND 0x0004
#define UPS_C_OVERCURRENT_INDICATOR 0x0008
#define UPS_C_PORT_RESET 0x0010

#define UDCLASS_HUB 0x09

#define USB_SPEED_LOW 1
#define USB_SPEED_FULL 2
#define USB_SPEED_HIGH 3

#define USB_MAX_DEVICES 128
#define USB_START_ADDR 0
#define USB_CONTROL_ENDPOINT 0
#define USB_MAX_IPACKET 8  // the default pipe's packet size before the device says
#define USB_POWER_DOWN_TIME 200
#define USB_PORT_RESET_DELAY 50
#define USB_PORT_RESET_RECOVERY 250
#define USB_PORT_POWERUP_DELAY 300
#define USB_SET_ADDRESS_SETTLE 10
#define USB_RESUME_DELAY 50
#define USB_MIN_POWER 100
#define USB_MAX_POWER 500
#define USB_HUB_MAX_DEPTH 5

// The user-visible records, with their i386 layout on every target.
#define USB_MAX_DEVNAMES 4
#define USB_MAX_DEVNAMELEN 16
#define USB_DEVINFO_PORTS 16
struct usb_device_info {
  uint8_t udi_bus;
  uint8_t udi_addr;
  uint8_t udi_pad0[2];
  uint32_t udi_cookie;
  char udi_product[USB_MAX_STRING_LEN];
  char udi_vendor[USB_MAX_STRING_LEN];
  char udi_release[8];
  uint16_t udi_productNo;
  uint16_t udi_vendorNo;
  uint16_t udi_releaseNo;
  uint8_t udi_class;
  uint8_t udi_subclass;
  uint8_t udi_protocol;
  uint8_t udi_config;
  uint8_t udi_speed;
  uint8_t udi_pad1;
  uint32_t udi_power;  // mA, 0 when self-powered
  uint32_t udi_nports;
  char udi_devnames[USB_MAX_DEVNAMES][USB_MAX_DEVNAMELEN];
  uint8_t udi_ports[USB_DEVINFO_PORTS];
};
static_assert(sizeof(usb_device_info) == 372);
static_assert(offsetof(usb_device_info, udi_cookie) == 4 && offsetof(usb_device_info, udi_product) == 8 &&
              offsetof(usb_device_info, udi_vendor) == 136 && offsetof(usb_device_info, udi_release) == 264 &&
              offsetof(usb_device_info, udi_productNo) == 272 && offsetof(usb_device_info, udi_vendorNo) == 274 &&
              offsetof(usb_device_info, udi_releaseNo) == 276 && offsetof(usb_device_info, udi_class) == 278 &&
              offsetof(usb_device_info, udi_config) == 281 && offsetof(usb_device_info, udi_speed) == 282 &&
              offsetof(usb_device_info, udi_power) == 284 && offsetof(usb_device_info, udi_nports) == 288 &&
              offsetof(usb_device_info, udi_devnames) == 292 && offsetof(usb_device_info, udi_ports) == 356);
#define USB_PORT_ENABLED 0xff
#define USB_PORT_SUSPENDED 0xfe
#define USB_PORT_POWERED 0xfd
#define USB_PORT_DISABLED 0xfc

#define USB_EVENT_CTRLR_ATTACH 1
#define USB_EVENT_CTRLR_DETACH 2
#define USB_EVENT_DEVICE_ATTACH 3
#define USB_EVENT_DEVICE_DETACH 4
#define USB_EVENT_DRIVER_ATTACH 5
#define USB_EVENT_DRIVER_DETACH 6
#define USB_EVENT_IS_ATTACH(n) ((n) == USB_EVENT_CTRLR_ATTACH || (n) == USB_EVENT_DEVICE_ATTACH || \
                                (n) == USB_EVENT_DRIVER_ATTACH)

struct usb_event {
  int32_t ue_type;
  int32_t ue_sec;
  int32_t ue_nsec;  // the microsecond clock times 1000
  union {
    struct {
      int32_t ue_bus;
    } ue_ctrlr;
    struct usb_device_info ue_device;
    struct {
      uint32_t ue_cookie;
      char ue_devname[USB_MAX_DEVNAMELEN];
    } ue_driver;
  } u;
};
static_assert(sizeof(usb_event) == 384);
static_assert(offsetof(usb_event, u) == 12 && offsetof(usb_event, u.ue_driver.ue_devname) == 16);

struct usb_ctl_request {
  int32_t ucr_addr;
  usb_device_request_t ucr_request;
  uint32_t ucr_data;  // user address of the data stage
  int32_t ucr_flags;
  int32_t ucr_actlen;
};
static_assert(sizeof(usb_ctl_request) == 24);
static_assert(offsetof(usb_ctl_request, ucr_request) == 4 && offsetof(usb_ctl_request, ucr_data) == 12 &&
              offsetof(usb_ctl_request, ucr_flags) == 16 && offsetof(usb_ctl_request, ucr_actlen) == 20);

struct usb_device_stats {
  uint32_t uds_requests[4];  // by transfer type: control, isochronous, bulk, interrupt
};
static_assert(sizeof(usb_device_stats) == 16);

// Commands of /dev/usbN.
#define USB_REQUEST _IOWR('U', 1, struct usb_ctl_request)
#define USB_DISCOVER _IO('U', 3)
#define USB_DEVICEINFO _IOWR('U', 4, struct usb_device_info)
#define USB_DEVICESTATS _IOR('U', 5, struct usb_device_stats)
#define USB_REGISTER_SIGNAL _IOW('U', 6, int)
static_assert(USB_REQUEST == 0xc0185501u && USB_DISCOVER == 0x20005503u && USB_DEVICEINFO == 0xc1745504u &&
              USB_DEVICESTATS == 0x40105505u && USB_REGISTER_SIGNAL == 0x80045506u);
